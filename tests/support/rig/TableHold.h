// A table of a test database held by a session of the test's own, for the
// tests that keep a server inside one step of its work.
#pragma once

#include <mysql.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/TextHelpers.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"

namespace orgrig {

// A table of a test database locked for writing by a session of the test's
// own (LOCK TABLES ... WRITE): every statement of a server on it waits until
// the hold is released, so a rebuild that reads the table stays in that step.
class TableHold {
 public:
  TableHold(const wextest::TestDatabase& db, const std::string& table) : database_(db.name()), table_(table) {
    session_ = wextest::connectMariaDb(wextest::MariaDbFixture::instance().endpoint(), database_);
    if (!session_ || mysql_query(session_, ("LOCK TABLES " + table_ + " WRITE").c_str()) != 0) {
      release();
      throw std::runtime_error("the table " + table_ + " could not be locked");
    }
  }
  ~TableHold() { release(); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  // True once a statement of another session waits for the table.
  bool waitBlocked(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) const {
    return wextest::waitUntil(
        [&] {
          using TorvikServer::WexCommon::SqlQuoted;
          return !wextest::MariaDbFixture::instance()
                      .query("SELECT ID FROM information_schema.processlist WHERE DB = " + SqlQuoted(database_) +
                             " AND STATE LIKE '%lock%' AND INFO LIKE " + SqlQuoted("%" + table_ + "%"))
                      .empty();
        },
        limit);
  }
  void release() {
    if (!session_) return;
    mysql_query(session_, "UNLOCK TABLES");
    mysql_close(session_);
    session_ = nullptr;
  }

 private:
  std::string database_, table_;
  ::st_mysql* session_ = nullptr;
};

}  // namespace orgrig
