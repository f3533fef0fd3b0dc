/*
 * Reads the clock, formats times and wraps file system operations. The date functions feed a count
 * of seconds through formatTime, which breaks it down as UTC or local time and applies a strftime
 * pattern. The file functions hand a step to noThrow, which turns exceptions into false, while the
 * step itself checks the error code. No state is kept here, so there is no required order of
 * calls.
 */
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include <boost/filesystem.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace fs = boost::filesystem;

// ---- clock ------------------------------------------------------------------------

// Seconds are kept in 64 bits, so the value stays right past 2038, and the
// microseconds come from the clock itself.
int64_t Utils::DateTimeMsecs() const {
  // The result is in microseconds, despite the name: 1 second and 500000000 nanoseconds give
  // 1500000.
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec / 1000);
}

int32_t Utils::DateTimeSeconds() const { return static_cast<int32_t>(::time(nullptr)); }

// ---- formatting --------------------------------------------------------------------

namespace {
enum class Zone { Utc, Local };

std::string formatTime(int64_t seconds, Zone zone, const char* format) {
  const time_t t = static_cast<time_t>(seconds);
  // The _r functions fill this local struct instead of a static one, so threads can format at the
  // same time.
  struct tm parts{};
  if (zone == Zone::Utc) {
    gmtime_r(&t, &parts);
  } else {
    localtime_r(&t, &parts);
  }
  // Roomy enough for any zone name, so no text comes back cut or empty.
  char buf[128];
  // strftime returns the length without the terminator, or 0 if the text does not fit.
  const size_t n = strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }
}  // namespace

// Gives year and month in UTC: 1700000000000000 becomes 1700000000 seconds and then "202311". The
// division drops the fraction of a second.
std::string Utils::GetAllDateTimeFromMicroSeconds(int64_t micros) const {
  return formatTime(micros / 1000000, Zone::Utc, "%Y%m");
}

std::string Utils::GetAllDateTimeFromSeconds(int64_t seconds) const {
  return formatTime(seconds, Zone::Utc, "%Y%m");
}

std::string Utils::gmtAllDateTime() const { return formatTime(nowSeconds(), Zone::Utc, "%F %T %Z"); }

std::string Utils::gmtDate() const { return formatTime(nowSeconds(), Zone::Utc, "%F"); }

std::string Utils::gmtDateTime() const { return formatTime(nowSeconds(), Zone::Utc, "%F %T"); }

std::string Utils::gmtTime() const { return formatTime(nowSeconds(), Zone::Utc, "%T"); }

// The pattern spells out what "%F %T" stands for, so the text equals that of localDateTime; unlike
// gmtAllDateTime, it carries no zone name.
std::string Utils::localAllDateTime() const {
  return formatTime(nowSeconds(), Zone::Local, "%Y-%m-%d %H:%M:%S");
}

std::string Utils::localDate() const { return formatTime(nowSeconds(), Zone::Local, "%F"); }

std::string Utils::localDate(int64_t seconds) const { return formatTime(seconds, Zone::Local, "%F"); }

std::string Utils::localDateTime() const { return formatTime(nowSeconds(), Zone::Local, "%F %T"); }

std::string Utils::localTime() const { return formatTime(nowSeconds(), Zone::Local, "%T"); }

// ---- file system -------------------------------------------------------------------
// Every operation reports failure as false and never throws.

std::string Utils::currentPath() const {
  try {
    std::string exe(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", &exe[0], exe.size());
    if (n <= 0) return std::string();
    // readlink writes no terminator, so the returned count is what sets the length.
    exe.resize(static_cast<size_t>(n));
    return fs::path(exe).parent_path().string();
  } catch (...) {
    return std::string();
  }
}

namespace {
// Runs one step that reports through an error code; whatever it throws as
// well (allocation, a path that does not convert) is a failure too.
template <typename Step>
bool noThrow(Step step) {
  try {
    boost::system::error_code ec;
    return step(ec);
  } catch (...) {
    return false;
  }
}
}  // namespace

bool Utils::createPathDirs(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    // The return value is ignored because it is false for a directory that already exists. The
    // check below decides, and it also refuses a path that names a file.
    fs::create_directories(path, ec);
    if (ec) return false;
    return fs::is_directory(path, ec) && !ec;
  });
}

bool Utils::isDir(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    const bool dir = fs::is_directory(path, ec);
    return dir && !ec;
  });
}

// Any existing entry counts, including a regular file; isDir is the test for a directory.
bool Utils::isExistsDir(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    const bool there = fs::exists(path, ec);
    return there && !ec;
  });
}

bool Utils::isFile(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    const bool file = fs::is_regular_file(path, ec);
    return file && !ec;
  });
}

// A missing path is not an error for remove_all, so the result is true when there was nothing to
// delete.
bool Utils::removeDirAndFiles(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    fs::remove_all(path, ec);
    return !ec;
  });
}

bool Utils::removeDirOrFile(const std::string& path) const {
  return noThrow([&](boost::system::error_code& ec) {
    // Deletes a file or an empty directory. A directory with entries sets the error code, and the
    // result is false.
    fs::remove(path, ec);
    return !ec;
  });
}

// An existing target file is replaced, as POSIX rename does. A move to another file system fails.
bool Utils::renameDirOrFile(const std::string& from, const std::string& to) {
  return noThrow([&](boost::system::error_code& ec) {
    fs::rename(from, to, ec);
    return !ec;
  });
}

}  // namespace WexUtils
}  // namespace TorvikServer
