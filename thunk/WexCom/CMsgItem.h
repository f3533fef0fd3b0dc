// One instant message: header texts, UTF-16 content, receivers,
// attachments and user properties.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CAttachItem.h"

namespace TorvikServer {
namespace WexCom {

struct U_RECEIVERITEM {
  std::string loginName;
  std::string userName;
  std::string readDate;
  std::string text4;
  std::string text5;
};

class CMsgItem {
 public:
  // 0 for an empty login name; a login name already present (in any case)
  // adds nothing.
  int AddReceiver(const std::string& loginName, const std::string& userName,
                  const std::string& text3 = {}, const std::string& text4 = {},
                  const std::string& text5 = {});
  int FindReceiver(const std::string& loginName) const;
  std::string GetAllReceiver() const;

  // 0 for an empty path; a path already attached (in any case) adds
  // nothing; 1.
  int AddAttach(const std::string& path, const std::string& displayName, const std::string& msgId);
  int AddAttachInfo(const std::string& path, int64_t size, const std::string& modifyDate,
                    const std::string& msgId);
  int FindAttach(const std::string& path) const;
  // By name (not path), in any case.
  int RemoveAttach(const std::string& name);
  void RemoveAllAttach(const std::string& listName = {});
  std::string GetAttachList();
  bool IsDownloaded() const { return (m_nFlags & 1) != 0; }

  std::string m_strMsgID;
  std::string m_strSourceMsgID;
  std::string m_strSender;
  std::string m_strSenderName;
  std::string m_strSendDate;
  std::string m_strDataPath;
  std::string m_strSubject;
  std::string m_strExtData;
  std::string m_strContentType = "Text/Text";
  std::u16string m_strContent;
  int32_t m_nMsgType = 0;
  std::string m_strMsgExtType;
  int32_t m_nMsgFlag = 0;
  std::string m_strTalkID;
  int32_t m_nFlags = 0;
  std::vector<U_RECEIVERITEM> m_arrReceiver;
  std::vector<std::unique_ptr<CAttachItem>> m_listAttach;
  std::map<std::string, std::string> m_mapProps;
};

}  // namespace WexCom
}  // namespace TorvikServer
