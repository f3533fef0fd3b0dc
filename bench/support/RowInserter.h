// What the benchmarks that generate a tenant share: numbers padded into
// ids, and rows written a thousand to a statement.
#pragma once

#include <string>
#include <utility>

#include "db/MariaDbFixture.h"

namespace wexbench {

// The number with leading zeros up to the width ("00042").
inline std::string pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

// Rows of one INSERT head, sent in batches of a thousand; the rest goes
// when the inserter ends.
class RowInserter {
 public:
  RowInserter(const wextest::TestDatabase& db, std::string head) : db_(db), head_(std::move(head)) {}
  ~RowInserter() { flush(); }
  RowInserter(const RowInserter&) = delete;
  RowInserter& operator=(const RowInserter&) = delete;

  // One row's values, without the parentheses.
  void add(const std::string& values) {
    sql_ += (count_++ ? ",(" : "(") + values + ")";
    if (count_ == 1000) flush();
  }

 private:
  void flush() {
    if (count_) db_.exec(head_ + " VALUES " + sql_);
    sql_.clear();
    count_ = 0;
  }
  const wextest::TestDatabase& db_;
  std::string head_;
  std::string sql_;
  int count_ = 0;
};

}  // namespace wexbench
