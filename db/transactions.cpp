/*
 * Reads the transactions table name from the schema and rejects any name that is not a plain
 * lower-case identifier.
 */
#include "db/transactions.hpp"

#include <regex>
#include <stdexcept>

namespace db::transactions {

std::string table_name(const jsonio::Json& schema) {
    const std::string name =
        jsonio::as_string(jsonio::at_path(schema, {"TransactionsTable", "name"}), "'TransactionsTable' > 'name'");
    // regex_match must cover the whole name, so "sales_2" passes while "Sales" or "2sales" throw.
    static const std::regex plain("[a-z_][a-z0-9_]*");
    if (!std::regex_match(name, plain))
        throw std::invalid_argument("'TransactionsTable' > 'name' must be a plain lower-case identifier, got '" + name +
                                    "'");
    return name;
}

}  // namespace db::transactions
