// The driver manager's data-source files, where the Windows build keeps the
// SQL Server data source in the registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wexdbio {

using IniKeys = std::vector<std::pair<std::string, std::string>>;

// The folder of the system-wide odbcinst.ini and odbc.ini: $ODBCSYSINI, or
// /etc as unixODBC has it.
std::string odbcSystemIniDir();

// Whether the file has a section of that name (compared as the driver
// manager does: trimmed, ignoring case). A missing file has none.
bool iniHasSection(const std::string& path, const std::string& section);

// Appends the data source's section with its keys and lists it under
// "[ODBC Data Sources]" as name = description. The file is replaced as a
// whole (written beside it, then renamed), so a failure leaves it as it
// was. False when a value cannot be written (a line break in it) or the
// file cannot be written.
bool iniAddDataSource(const std::string& path, const std::string& name, const IniKeys& keys,
                      const std::string& description);

}  // namespace wexdbio
