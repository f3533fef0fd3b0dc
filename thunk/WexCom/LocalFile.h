// Local files as the senders read and write them: only regular files are
// read, and times are written in UTC as the servers expect them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace TorvikServer {
namespace WexCom {

// A regular file opened read-only (the descriptor checked after open), or
// -1; a folder or a device is no file to send.
int regularFileDescriptor(int fd);
int openRegularFile(const std::string& path);
// "%Y-%m-%d %H:%M:%S" in UTC; "" when the time cannot be formatted.
std::string utcText(time_t when);
// Every byte, through short writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t count);

}  // namespace WexCom
}  // namespace TorvikServer
