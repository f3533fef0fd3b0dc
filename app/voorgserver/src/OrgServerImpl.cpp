#include "OrgServerImpl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "DirectoryPeriods.h"
#include "OrgHandlerManager.h"
#include "OrgSettings.h"
#include "RequestLanes.h"
#include "TimetaskManager.h"
#include "UserMgr.h"
#include "common/BackendServerImpl.h"
#include "common/BackendStart.h"
#include "common/SysDataMgr.h"
#include "common/SystemIni.h"
#include "common/TextHelpers.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::readSettingNumber;
using WexCommon::readSettingText;

namespace {

const WexCommon::ServerIdentity kIdentity{"voorgserver", "VoOrgServer", "OrgServer", 6663, "4"};

int32_t smsValidityFromEnvironment(int32_t fallback) {
  const char* text = std::getenv("WEX_TEST_SMS_VALIDITY_S");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

}  // namespace

OrgServerImpl::OrgServerImpl() : ServerImpl(kIdentity) {}

OrgServerImpl::~OrgServerImpl() = default;

std::vector<WexCommon::ServerImpl::StartStep> OrgServerImpl::startSteps() {
  // The database settings come first and both settings files before the log
  // file exists.
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return InitConfigs(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
      {"InitDBConnection loading....", "initDBConnection error", [this] { return InitDBConnection(); }},
  };
}

bool OrgServerImpl::InitDBConfigs() {
  WexCommon::SysDataMgr& sys = WexCommon::SysDataMgr::instance();
  sys.SetOptions(WexCommon::SysDataOptions::organisation());
  return WexCommon::LoadSystemIni(config_->configPath, sys);
}

bool OrgServerImpl::InitConfigs() {
  UserMgr::InitUserInfoNameData();
  // A missing file is a failed start here, not a file of defaults.
  if (::access(config_->settingsFile().c_str(), R_OK) != 0) return false;
  return initConfigs();
}

void OrgServerImpl::readOwnKeys() {
  OrgSettings& org = OrgSettings::instance();
  WexCommon::SysDataMgr::instance().SetDbConnPool(readSettingNumber("ConnPoolSize", utils_->threadNumber()));
  org.version = readSettingText("Version", "5.0");
  org.defaultMode = static_cast<int64_t>(readSettingNumber("Default", 0));
  org.accessTokenPassword = readSettingText("AccessTokenPassword", "");
  org.webAppSecret = readSettingText("WebAppSecret", "");
  org.smsSignUrl = readSettingText("SmsSignUrl", org.smsSignUrl);
  org.smsSignSecret = readSettingText("SmsSignSecret", "");
  org.httpsCaFile = readSettingText("HttpsCaFile", "");
  // The CA of the scheduled tasks' HTTPS targets; empty: the system's.
  TimetaskManager::instance().SetCaFile(readSettingText("TimeTaskCAFile", ""));
  // The notice files of the contact notices go to the store the message
  // servers deliver from; always in the plain form.
  config_->dataPath = readSettingText("DataPath", config_->dataPath);
  config_->IsZipMsgNte = 0;
  org.smsCodeValidity = smsValidityFromEnvironment(org.smsCodeValidity);
  org.smsRequestsPerAddress =
      static_cast<std::size_t>(readSettingNumber("SmsRequestsPerAddress", org.smsRequestsPerAddress));
  org.smsAddressWindowSeconds =
      std::max<int64_t>(1, static_cast<int64_t>(readSettingNumber("SmsAddressWindowSeconds", org.smsAddressWindowSeconds)));
  org.subscribeLimits = WexCommon::readSubscribeLimits();
  UserListItem::SetSMSCodeStoreBytes(
      static_cast<std::size_t>(readSettingNumber("SmsCodeStoreBytes", UserListItem::kSMSCodeStoreBytes)));
  settingsHoldSecrets_ =
      !org.accessTokenPassword.empty() || !org.webAppSecret.empty() || !org.smsSignSecret.empty();
}

bool OrgServerImpl::InitDBConnection() {
  // Each tenant's requests run on its share of the handler threads, its
  // logins among them.
  const bool opened = WexCommon::InitBackendDatabases(RequestLaneOf);
  if (!opened) return false;
  const WexCommon::DbSettings settings = WexCommon::SysDataMgr::instance().GetDbSettings();
  UserMgr::instance().SetMaintenanceWaitLimit(static_cast<std::size_t>(settings.tenantwaitlimit));
  UserMgr::instance().InitAllSaas();
  // A reload rebuilds directories from the databases: on the asynchronous
  // pool, where no link waits for it.
  reloadTimer_ = std::make_unique<boost::asio::steady_timer>(utils_->AsyncIoService());
  maintainTimer_ = std::make_unique<boost::asio::steady_timer>(utils_->AsyncIoService());
  arm(*reloadTimer_, directoryPeriods().reload, [] { UserMgr::instance().ReloadAllData(); });
  arm(*maintainTimer_, directoryPeriods().maintain, [] {
    UserMgr::instance().CheckScanCodeTimeout();
    UserMgr::instance().CheckSMSCodeTimeout(OrgSettings::instance().smsCodeValidity);
  });
  return true;
}

void OrgServerImpl::arm(boost::asio::steady_timer& timer, std::chrono::milliseconds period,
                        std::function<void()> work) {
  timer.expires_after(period);
  timer.async_wait([this, &timer, period, work](const boost::system::error_code& error) {
    // A cancelled wait (the stop) neither works nor re-arms.
    if (error) return;
    work();
    arm(timer, period, work);
  });
}

bool OrgServerImpl::registerHandlers() { return VOOrgServer::RegisterHandlers(); }

void OrgServerImpl::openListeners() {
  ServerImpl::openListeners();
  TimetaskManager::instance().InitData();
}

void OrgServerImpl::afterStop() {
  if (reloadTimer_) reloadTimer_->cancel();
  if (maintainTimer_) maintainTimer_->cancel();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
