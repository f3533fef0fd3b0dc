/*
 * Reuses DBIOOdbc unchanged, handing its constructor the dialect from kingbaseDialect().
 */
#include "wexdbio/DBIOOdbcKdb.h"

#include "OdbcBackEnd.h"

DBIOOdbcKdb::DBIOOdbcKdb() : DBIOOdbcKdb(std::string()) {}

DBIOOdbcKdb::DBIOOdbcKdb(const std::string& schema)
    : DBIOOdbc(schema, wexdbio::kingbaseDialect()) {}

DBIOOdbcKdb::~DBIOOdbcKdb() = default;
