// CSV tables for catalogs: UTF-8 (a leading byte-order mark is dropped), the first record names
// the columns, fields separated by commas and optionally quoted with double quotes ("" inside
// quotes is one quote; quoted fields may hold commas and line breaks), LF or CRLF line ends.
// Blank lines are skipped. Cells stay text; an empty cell is the not-a-number value. A record
// with fewer fields than the header is padded with empty cells; one with more is refused, as
// are duplicate column names and an unterminated quote.
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/catalog/catalog.hpp"

namespace qorv_zavodizod::catalog::detail {

namespace csv_reader {

struct Record {
  std::vector<std::string> fields;
  std::size_t line = 0;  // first line of the record, from 1
};

std::vector<Record> split_records(std::string_view text) {
  std::vector<Record> records;
  Record current;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // the record has a field (even an empty one) in progress
  std::size_t line = 1;
  current.line = 1;
  auto end_field = [&] {
    current.fields.push_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    // A blank line is no record.
    if (field_started || !current.fields.empty()) {
      end_field();
      records.push_back(std::move(current));
    }
    current = Record{};
    field.clear();
    field_started = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        in_quotes = false;
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      ++i;
      continue;
    }
    if (c == '"' && field.empty()) {
      in_quotes = true;
      field_started = true;
      ++i;
      continue;
    }
    if (c == ',') {
      end_field();
      field_started = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      end_record();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      current.line = line;
      continue;
    }
    if (current.fields.empty() && !field_started) current.line = line;
    field += c;
    field_started = true;
    ++i;
  }
  if (in_quotes)
    throw exceptions::ZavodizodValueError(
        fmt::format("Malformed CSV table: the quoted field of the record on line {} is not closed.", current.line));
  end_record();
  return records;
}

}  // namespace csv_reader

Rows parse_csv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<csv_reader::Record> records = csv_reader::split_records(text);
  Rows rows;
  if (records.empty()) return rows;
  const std::vector<std::string>& header = records.front().fields;
  std::set<std::string> seen;
  for (const auto& name : header)
    if (!seen.insert(name).second)
      throw exceptions::ZavodizodValueError("Malformed CSV table: the column " + qorv_core::pyrepr::quote(name) +
                                            " is named twice in the header.");
  const utils::Value missing(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& fields = records[r].fields;
    if (fields.size() > header.size())
      throw exceptions::ZavodizodValueError(
          fmt::format("Malformed CSV table: the record on line {} has {} fields, the header {}.", records[r].line,
                      fields.size(), header.size()));
    Row row;
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (c < fields.size() && !fields[c].empty())
        row.set(header[c], utils::Value(fields[c]));
      else
        row.set(header[c], missing);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Rows read_csv_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw exceptions::ZavodizodFileNotFoundError("No such CSV file: " + qorv_core::pyrepr::quote(path) + ".");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    return parse_csv(text);
  } catch (qorv_core::BaseError& e) {
    e.set_message("Catalog " + csv_source_name(path) + ": " + e.message().value_or(""));
    throw;
  }
}

}  // namespace qorv_zavodizod::catalog::detail
