// One server instance of the installation: its sys_server row and its
// relations to other servers (sys_server_relation). Held by shared pointer;
// the columns are written before the record is published.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TorvikServer {
namespace WexCommon {

class SysServerItem {
 public:
  // Related server type (as stored) to related server id (upper-cased) to
  // its SERVER_IS_MAST text.
  using Relations = std::map<std::string, std::map<std::string, std::string>>;

  SysServerItem();
  virtual ~SysServerItem();
  SysServerItem(const SysServerItem&) = delete;
  SysServerItem& operator=(const SysServerItem&) = delete;

  // The server id is kept upper-cased.
  std::string GetServerID() const { return server_id_; }
  void SetServerID(const std::string& id);
  std::string GetServerName() const { return server_name_; }
  void SetServerName(const std::string& v) { server_name_ = v; }
  std::string GetServerIP() const { return server_ip_; }
  void SetServerIP(const std::string& v) { server_ip_ = v; }
  std::string GetServerPort() const { return server_port_; }
  void SetServerPort(const std::string& v) { server_port_ = v; }
  std::string GetServerLocalIP() const { return server_localip_; }
  void SetServerLocalIP(const std::string& v) { server_localip_ = v; }
  std::string GetServerLocalPort() const { return server_localport_; }
  void SetServerLocalPort(const std::string& v) { server_localport_ = v; }
  // A server-type number as text ("4" organisation, "8" file, ...).
  std::string GetServerType() const { return server_type_; }
  void SetServerType(const std::string& v) { server_type_ = v; }

  // Records (or replaces the flag of) one related server.
  void AddRelation(const std::string& serverType, const std::string& serverId,
                   const std::string& master);
  Relations GetRelations() const;

  // The server's element of the server list of command 117: the local
  // address and port, not the outer ones.
  std::string GetServerXml() const;

 private:
  std::string server_id_;
  std::string server_name_;
  std::string server_ip_;
  std::string server_port_;
  std::string server_localip_;
  std::string server_localport_;
  std::string server_type_;
  // The loaders add relations to records already published; the lock keeps
  // a reader from seeing a map being changed.
  mutable std::mutex mutex_;
  Relations relations_;
};

using SysServerItemPtr = std::shared_ptr<SysServerItem>;

}  // namespace WexCommon
}  // namespace TorvikServer
