/*
 * Offers service control, password and message ciphers, RTF conversion and file writing as methods
 * that a caller reaches by name or number. The constructor ties each number and name to a member
 * function through small adapters that unpack the arguments and fill the result on S_OK alone.
 * Service calls run through operate, which opens a Service for that one call, sends what the
 * current state calls for, waits a bounded number of polls and reads the state code anew.
 * AddService and GetAllStatus share the list names_. WriteFile relies on openBelowRoot to settle
 * where the file lies before it is emptied.
 */
#include "srvcom/CWexServerCtrl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "wexutils/AnsiText.h"
#include "common/CServiceControl.h"
#include "srvcom/CRTF_TEXTConverter.h"
#include "srvcom/SettingsCipher.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexSrvCom {
using WexUtils::throughAnsi;
using WexUtils::toAnsi;

using WexDispatch::ParamKind;
using WexDispatch::S_FALSE;
using WexDispatch::S_OK;
using WexDispatch::Variant;
using WexService::CServiceControl;
using WexService::ServiceControl;
using WexService::ServiceStatus;

namespace {

constexpr uint32_t kPollMs = 10;

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The runtime tree this library was loaded from: the folder above its bin/.
std::string libraryTree() {
  Dl_info info{};
  // The address of a function in this library makes dladdr report the library's own file, not the
  // program that loaded it.
  if (::dladdr(reinterpret_cast<void*>(&libraryTree), &info) == 0 || !info.dli_fname) return {};
  char real[PATH_MAX];
  if (!::realpath(info.dli_fname, real)) return {};
  // Two steps up: /opt/x/bin/lib.so gives /opt/x/bin and then /opt/x. Links are resolved first, so
  // the tree is the one where the file really lies.
  return parentOf(parentOf(real));
}

std::string fromEnvironmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::string stateFolder() {
  return fromEnvironmentOr("WEX_SERVICE_STATE_DIR", libraryTree() + "/var/services");
}

std::string writeRoot() { return fromEnvironmentOr("WEX_SRVCOM_WRITE_ROOT", libraryTree() + "/im_common"); }

// A name as the service manager gets it: through the ANSI code page, so a
// character the code page lacks is looked up as its replacement.
std::string serviceName(const std::u16string& name) {
  return WexUtils::Utils::instance().wstrToUtf8(throughAnsi(name));
}

std::u16string narrowDigits(int32_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

std::u16string xmlEscaped(const std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// One service opened for one operation.
class Service {
 public:
  explicit Service(const std::string& name) : manager_(stateFolder()), control_(manager_) {
    open_ = control_.Open(name, WexService::kServiceAllAccess);
  }
  bool open() const { return open_; }
  CServiceControl& control() { return control_; }

  // The state read now; 0 when it cannot be read.
  uint32_t state() {
    ServiceStatus status;
    status.currentState = 0;
    if (!control_.QueryStatus(status)) return 0;
    return status.currentState;
  }

  // Maps the state to the number callers get: 0 running, 1 paused, 2 stopped, -1 not opened, 3 for
  // the rest, among them a start or stop still pending.
  int32_t code() {
    if (!open_) return -1;
    switch (state()) {
      case WexService::kServiceStopped: return 2;
      case WexService::kServiceRunning: return 0;
      case WexService::kServicePaused: return 1;
      default: return 3;
    }
  }

  // Polls while the state is one of the awaited ones. Controls reach a
  // service as signals here, so until it has taken one it still shows the
  // state it had before: that state is awaited too.
  void waitWhile(std::initializer_list<uint32_t> states, uint32_t before, uint64_t polls) {
    uint32_t error = 0;
    control_.WaitWhile(
        [&](uint32_t state) {
          if (state == before) return true;
          for (uint32_t s : states)
            if (s == state) return true;
          return false;
        },
        polls, kPollMs, true, error);
  }

 private:
  // Must stay declared before control_, which is built from it: members are constructed in order
  // of declaration.
  ServiceControl manager_;
  CServiceControl control_;
  bool open_ = false;
};

// Passed as the state before when that state is not to be awaited. After a start from stopped, a
// read of stopped then ends the wait at once instead of using up the polls.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// True says that the service needed nothing or took the request, not that it runs by now: the wait
// may run out with the start still pending.
bool startAndWait(Service& s, uint64_t polls) {
  if (!s.open()) return false;
  const uint32_t state = s.state();
  bool sent;
  if (state == WexService::kServiceStopped) sent = s.control().SendStart();
  else if (state == WexService::kServicePaused) sent = s.control().SendContinue();
  else return true;
  if (!sent) return false;
  s.waitWhile({WexService::kServiceStartPending, WexService::kServiceContinuePending},
              state == WexService::kServicePaused ? state : kNone, polls);
  return true;
}

bool stopAndWait(Service& s, uint64_t polls) {
  if (!s.open()) return false;
  const uint32_t state = s.state();
  // A service that is already stopped or in a pending state is left alone, which counts as
  // success.
  if (state != WexService::kServiceRunning && state != WexService::kServicePaused) return true;
  if (!s.control().SendStop()) return false;
  s.waitWhile({WexService::kServiceStopPending}, state, polls);
  return true;
}

// Stops and starts a running service; a stopped one is just started and a paused one just
// continued. Pending states take the stop-and-start branch too.
bool restartAndWait(Service& s, uint64_t polls) {
  if (!s.open()) return false;
  const uint32_t state = s.state();
  bool sent;
  if (state == WexService::kServiceStopped) {
    sent = s.control().SendStart();
  } else if (state == WexService::kServicePaused) {
    sent = s.control().SendContinue();
  } else {
    // A refused stop skips the wait but not the start, and the start is also sent when the wait
    // has run out. The result of the start alone decides what this returns.
    if (s.control().SendStop())
      s.waitWhile({WexService::kServiceStopPending, WexService::kServiceContinuePending}, state,
                  polls);
    sent = s.control().SendStart();
  }
  if (!sent) return false;
  s.waitWhile({WexService::kServiceStartPending, WexService::kServiceContinuePending},
              state == WexService::kServicePaused ? state : kNone, polls);
  return true;
}

// One service operation of the object: S_FALSE for an empty name, else the
// operation (its outcome shows only in the state read afterwards) and the
// state code.
HRESULT operate(const std::u16string& name, uint64_t polls, bool (*operation)(Service&, uint64_t),
                int32_t& state) {
  // The state is left untouched here, so the caller must not read it after S_FALSE.
  if (name.empty()) return S_FALSE;
  Service service(serviceName(name));
  // A null operation means read only. The bool is dropped: a service that cannot be opened still
  // gives S_OK, with -1 as its state.
  if (operation) operation(service, polls);
  state = service.code();
  return S_OK;
}

// Opens the file below the root for writing, made owner-only when new;
// -1 when the path leaves the root, ends in a symbolic link, names no
// regular file (or one with other names) or cannot be opened.
int openBelowRoot(const std::string& path) {
  char real[PATH_MAX];
  if (path.empty() || !::realpath(writeRoot().c_str(), real)) return -1;
  const std::string root = real;
  namespace bfs = boost::filesystem;
  bfs::path p(path);
  if (p.is_relative()) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return -1;
    // A relative path starts from the working directory, not from the root, and passes only if it
    // lands below the root.
    p = bfs::path(cwd) / p;
  }
  // Dots go by text alone, before any link is resolved: sub/../sub/./x.txt becomes sub/x.txt.
  // Links in the folder part are resolved by realpath further down.
  p = p.lexically_normal();
  const std::string leaf = p.filename().string();
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/") return -1;
  if (!::realpath(p.parent_path().string().c_str(), real)) return -1;
  const std::string parent = real;
  // The added slash keeps a neighbour with a longer name out: with the root /srv/im, the folder
  // /srv/im2 does not begin with /srv/im/.
  if (parent != root && parent.compare(0, root.size() + 1, root + "/") != 0) return -1;
  // From here the folder is held by its descriptor, so replacing its path on disk cannot lead
  // openat to another folder.
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  // The folder opened must still be the one checked.
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0 || std::string(real, static_cast<std::size_t>(n)) != parent) {
    ::close(dir);
    return -1;
  }
  // O_NOFOLLOW refuses a link as the last name, and O_NONBLOCK keeps the open from hanging on a
  // pipe without a reader. O_TRUNC is left out because the file may be emptied only after the
  // checks on it.
  const int fd = ::openat(dir, leaf.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return -1;
  // A second name of the file may stand outside the root.
  struct stat st {};
  // The order matters: ftruncate stands last, so a file refused by an earlier test keeps its
  // content.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  // A short write goes on from where it ended and an interrupted one is repeated. Empty data
  // succeeds without a call.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool hasWideCharacter(const std::u16string& text) {
  // A unit above 0xFF needs more than two hex digits, while DecryptDbPassword reads two digits per
  // character.
  for (char16_t c : text)
    if (c > 0xFF) return true;
  return false;
}

using TextToText = HRESULT (CWexServerCtrl::*)(const std::u16string&, std::u16string&);
using TwoTextsToText = HRESULT (CWexServerCtrl::*)(const std::u16string&, const std::u16string&,
                                                   std::u16string&);
using TextToLong = HRESULT (CWexServerCtrl::*)(const std::u16string&, int32_t&);

}  // namespace

void RegisterClasses() {
  const auto factory = [] { return std::make_shared<CWexServerCtrl>(); };
  WexDispatch::ClassRegistry::registerClass(kServerCtrlProgId, factory);
  WexDispatch::ClassRegistry::registerClass(kServerCtrlProgIdVersion, factory);
}

namespace {
// Loading the library registers its class, as registration did on Windows.
const bool kRegistered = (RegisterClasses(), true);
}  // namespace

CWexServerCtrl::CWexServerCtrl() {
  (void)kRegistered;
  const auto text = ParamKind::InString;
  // The adapters read in[0] and in[1] without checking the count, so the parameter list given to
  // defineMethod must match what they read.
  const auto textToText = [this](TextToText m) {
    return [this, m](const std::vector<Variant>& in, Variant& out) {
      std::u16string r;
      const HRESULT hr = (this->*m)(in[0].asString(), r);
      if (hr == S_OK) out = Variant(r);
      return hr;
    };
  };
  const auto twoTextsToText = [this](TwoTextsToText m) {
    return [this, m](const std::vector<Variant>& in, Variant& out) {
      std::u16string r;
      const HRESULT hr = (this->*m)(in[0].asString(), in[1].asString(), r);
      if (hr == S_OK) out = Variant(r);
      return hr;
    };
  };
  const auto textToLong = [this](TextToLong m) {
    return [this, m](const std::vector<Variant>& in, Variant& out) {
      int32_t r = 0;
      const HRESULT hr = (this->*m)(in[0].asString(), r);
      if (hr == S_OK) out = Variant(r);
      return hr;
    };
  };
  defineMethod(1, u"GetAllStatus", {}, [this](const std::vector<Variant>&, Variant& out) {
    std::u16string r;
    const HRESULT hr = GetAllStatus(r);
    if (hr == S_OK) out = Variant(r);
    return hr;
  });
  defineMethod(2, u"AddService", {text}, [this](const std::vector<Variant>& in, Variant&) {
    return AddService(in[0].asString());
  });
  defineMethod(3, u"Start", {text}, textToLong(&CWexServerCtrl::Start));
  defineMethod(4, u"Stop", {text}, textToLong(&CWexServerCtrl::Stop));
  defineMethod(5, u"ReStar", {text}, textToLong(&CWexServerCtrl::ReStar));
  defineMethod(6, u"GetStatus", {text}, textToLong(&CWexServerCtrl::GetStatus));
  defineMethod(7, u"DBPwdEncrypt", {text, text}, twoTextsToText(&CWexServerCtrl::DBPwdEncrypt));
  defineMethod(8, u"DBPwdDecrypt", {text, text}, twoTextsToText(&CWexServerCtrl::DBPwdDecrypt));
  defineMethod(9, u"RTF2HTML", {text}, textToText(&CWexServerCtrl::RTF2HTML));
  defineMethod(10, u"MyEncrypt", {text}, textToText(&CWexServerCtrl::MyEncrypt));
  defineMethod(11, u"WriteFile", {text, text}, [this](const std::vector<Variant>& in, Variant&) {
    return WriteFile(in[0].asString(), in[1].asString());
  });
  defineMethod(12, u"MyDecrypt", {text}, textToText(&CWexServerCtrl::MyDecrypt));
  defineMethod(13, u"MyMD5", {text}, textToText(&CWexServerCtrl::MyMD5));
}

HRESULT CWexServerCtrl::GetAllStatus(std::u16string& sStatusXml) {
  std::u16string xml = u"<ServiceStatus>";
  // The services appear in the order they were added, repeats included, and each is opened and
  // read at this moment. One that cannot be opened is listed with status -1.
  for (const std::u16string& name : names_) {
    Service service(serviceName(name));
    xml += u"<Strvice name=\"" + xmlEscaped(name) + u"\" status=\"" + narrowDigits(service.code()) +
           u"\"></Strvice>";
  }
  sStatusXml = xml + u"</ServiceStatus>";
  return S_OK;
}

HRESULT CWexServerCtrl::AddService(const std::u16string& bszServerName) {
  if (bszServerName.empty()) return S_FALSE;
  names_.push_back(bszServerName);
  return S_OK;
}

HRESULT CWexServerCtrl::Start(const std::u16string& bszServerName, int32_t& nSatus) {
  return operate(bszServerName, waitPolls_, startAndWait, nSatus);
}

HRESULT CWexServerCtrl::Stop(const std::u16string& bszServerName, int32_t& nSatus) {
  return operate(bszServerName, waitPolls_, stopAndWait, nSatus);
}

HRESULT CWexServerCtrl::ReStar(const std::u16string& bszServerName, int32_t& nSatus) {
  return operate(bszServerName, waitPolls_, restartAndWait, nSatus);
}

HRESULT CWexServerCtrl::GetStatus(const std::u16string& bszServerName, int32_t& nStatus) {
  return operate(bszServerName, waitPolls_, nullptr, nStatus);
}

HRESULT CWexServerCtrl::DBPwdEncrypt(const std::u16string& bzPassWord, const std::u16string& bzKey,
                                     std::u16string& bzPassWordRes) {
  const std::u16string password = throughAnsi(bzPassWord);
  const std::u16string key = throughAnsi(bzKey);
  // Checked after the code page conversion, since that is the text to be encrypted. The length is
  // stored in two decimal digits: 99 fits, 100 would take three and be misread.
  if (password.empty() || key.empty() || password.size() >= 100 || hasWideCharacter(password))
    return S_FALSE;
  bzPassWordRes = EncryptDbPassword(password, key);
  return S_OK;
}

HRESULT CWexServerCtrl::DBPwdDecrypt(const std::u16string& bzPassWord, const std::u16string& bzKey,
                                     std::u16string& bzPassWordRes) {
  std::u16string text = throughAnsi(bzPassWord);
  const std::u16string key = throughAnsi(bzKey);
  if (text.empty() || key.empty()) return S_FALSE;
  // Whatever the call leaves in text is the answer, also after a failure: abc has no valid length
  // at its end and comes back as a, with S_OK.
  DecryptDbPassword(text, key);
  bzPassWordRes = text;
  return S_OK;
}

HRESULT CWexServerCtrl::RTF2HTML(const std::u16string& bzRTF, std::u16string& bzHTML) {
  CRTF_TEXTConverter converter;
  bzHTML = converter.ConvertRtf(throughAnsi(bzRTF));
  return S_OK;
}

HRESULT CWexServerCtrl::MyEncrypt(const std::u16string& strData, std::u16string& bzResult) {
  // Deciphers as well, so both names give the same answer for the same message.
  return MyDecrypt(strData, bzResult);
}

HRESULT CWexServerCtrl::WriteFile(const std::u16string& strPath, const std::u16string& strData) {
  if (strPath.empty()) return S_FALSE;
  // The path is turned into UTF-8 directly, unlike service names, so characters the ANSI code page
  // lacks survive in it; the content does go through that code page.
  const std::string path = WexUtils::Utils::instance().wstrToUtf8(strPath);
  const int fd = openBelowRoot(path);
  if (fd < 0) return S_FALSE;
  const bool written = writeAll(fd, toAnsi(strData));
  // close comes first in the condition so that it runs after a failed write too, and its own
  // failure counts as a failed write. The old content is gone by then in either case.
  return ::close(fd) == 0 && written ? S_OK : S_FALSE;
}

HRESULT CWexServerCtrl::MyDecrypt(const std::u16string& strData, std::u16string& bzResult) {
  std::u16string text;
  if (!DecipherAesMessage(toAnsi(strData), text)) return S_FALSE;
  bzResult = text;
  return S_OK;
}

HRESULT CWexServerCtrl::MyMD5(const std::u16string& strData, std::u16string& bzResult) {
  if (strData.empty()) return S_FALSE;
  bzResult = Utf16Md5(strData);
  return S_OK;
}

}  // namespace WexSrvCom
}  // namespace TorvikServer
