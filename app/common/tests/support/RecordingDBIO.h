// Stands in for a back end the machine does not have: records how its pool
// was opened and every statement, and answers every select with one row
// (or with what the test's own answer gives for the statement).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wexdbio/DBIO.h"

namespace backendtest {

class RecordingDBIO : public DBIO {
 public:
  std::string host, user, password, database;
  uint64_t poolSize = 0, port = 0;
  std::vector<std::string> statements;
  bool answers = true;
  std::atomic<int> closes{0};
  // The rows of a select; empty: one row holding "1".
  std::function<Rows(const std::string&)> answer;

  bool initConnectionPool(const std::string& h, const std::string& u, const std::string& p,
                          const std::string& d, const uint64_t& size, const uint64_t& pt) override {
    host = h, user = u, password = p, database = d, poolSize = size, port = pt;
    return true;
  }
  void close() override { ++closes; }
  Rows selectData(const std::string& s, int32_t& code) override {
    statements.push_back(s);
    code = answers ? kDbOk : kDbNoConnection;
    if (!answers) return Rows{};
    return answer ? answer(s) : Rows{{"1"}};
  }
  Rows selectData(const std::string& s) override {
    int32_t code = 0;
    return selectData(s, code);
  }
  Row selectDataRow(const std::string& s) override {
    statements.push_back(s);
    return {"1"};
  }
  bool insertData(const std::string& s, int32_t& code) override {
    statements.push_back(s);
    code = kDbOk;
    return true;
  }
  bool insertData(const std::string& s) override {
    int32_t code = 0;
    return insertData(s, code);
  }
  bool deleteData(const std::string& s) override { return insertData(s); }
  bool updateData(const std::string& s) override { return insertData(s); }
  bool execData(const std::string&, ConnPtr, int32_t&) override { return false; }
  ConnPtr connection() override { return ConnPtr(); }
  void releaseConnection(ConnPtr) override {}
  void checkDbConnections() override {}
  bool beginTransaction(ConnPtr) override { return false; }
  bool commitTransaction(ConnPtr) override { return false; }
  bool rollBack(ConnPtr) override { return false; }
};

}  // namespace backendtest
