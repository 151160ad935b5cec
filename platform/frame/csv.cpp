/*
 * Reads a CSV file into a frame of text columns and writes a frame back as CSV. read_csv takes the
 * whole file through read_file_text, drops a leading UTF-8 byte order mark, has parse_records
 * split it into records tagged with their first line, treats the first record as the header,
 * checks each later record's field count against it and turns empty fields into nulls. write_csv
 * quotes only fields that need it and hands the whole text to fsio::replace_file.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "frame/frame.hpp"
#include "fsio/fsio.hpp"

namespace frame {

namespace {

// quoted tells "" apart from an empty unquoted field, so a record of one "" is kept and never
// counts as blank; read_csv still stores both as null.
struct CsvField {
    std::string text;
    bool quoted = false;
};

// Splits CSV text into records; quoted fields may hold separators, quotes ("") and line breaks.
std::vector<std::pair<size_t, std::vector<CsvField>>> parse_records(const std::string& data, const std::string& path) {
    std::vector<std::pair<size_t, std::vector<CsvField>>> records;
    std::vector<CsvField> rec;
    CsvField field;
    // line counts physical lines from 1; rec_line is the line on which the current record began,
    // so an error about a record spanning several lines names its first.
    size_t line = 1, rec_line = 1;
    bool in_quotes = false, field_started = false;
    auto end_field = [&] {
        rec.push_back(std::move(field));
        field = CsvField{};
        field_started = false;
    };
    auto end_record = [&] {
        end_field();
        // An empty line yields one unquoted empty field and is dropped here; lines of spaces
        // survive and are left to blank_line.
        if (!(rec.size() == 1 && rec[0].text.empty() && !rec[0].quoted)) records.emplace_back(rec_line, std::move(rec));
        rec.clear();
        rec_line = line;
    };
    for (size_t k = 0; k < data.size(); ++k) {
        char c = data[k];
        if (in_quotes) {
            if (c == '"') {
                if (k + 1 < data.size() && data[k + 1] == '"') {
                    field.text += '"';
                    ++k;
                } else {
                    in_quotes = false;
                }
            } else {
                if (c == '\n') ++line;
                field.text += c;
            }
            continue;
        }
        // A quote opens quoting only as a field's first character; a later one is kept as text,
        // and characters after a closing quote join the same field.
        if (c == '"' && !field_started) {
            in_quotes = field.quoted = field_started = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && k + 1 < data.size() && data[k + 1] == '\n') ++k;
            // Counted before end_record, which takes this new value as the next record's first
            // line; \r\n is one break, and a lone \r ends a record too.
            ++line;
            end_record();
        } else {
            field.text += c;
            field_started = true;
        }
    }
    if (in_quotes) throw CsvFormatError(fmt::format("{}: line {}: unterminated quoted field", path, rec_line));
    // Ends a last record that has no final line break; text ending in a break leaves nothing
    // pending, so no empty record is added.
    if (field_started || !rec.empty()) end_record();
    return records;
}

std::string quote_csv(const std::string& s) {
    // Quotes only text holding a comma, quote or line break, doubling each quote: a"b is written
    // "a""b"; an empty text is written bare, which read_csv reads back as null.
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The whole file; a file that cannot be opened or read (missing, a folder, no right) is an error
// naming it and the system's reason.
std::string read_file_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open CSV file '{}': {}", path, std::strerror(errno)));
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) {
            data.append(buffer, size_t(n));
        } else if (errno != EINTR) {
            // An interrupted read (EINTR) loops again; for any other error, errno is saved before
            // close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error(fmt::format("cannot read CSV file '{}': {}", path, std::strerror(err)));
        }
    }
    ::close(fd);
    return data;
}

bool blank_line(const std::vector<CsvField>& rec) {
    return std::all_of(rec.begin(), rec.end(), [](const CsvField& f) {
        return !f.quoted && f.text.find_first_not_of(" \t") == std::string::npos;
    });
}

}  // namespace

Frame read_csv(const std::string& path, const CsvOptions& options) {
    std::string data = read_file_text(path);
    if (data.rfind("\xEF\xBB\xBF", 0) == 0) data.erase(0, 3);
    auto records = parse_records(data, path);
    if (records.empty()) throw CsvFormatError(fmt::format("CSV file '{}' has no header row", path));
    const auto& header = records.front().second;
    std::vector<Column> cols(header.size(), Column(DType::Text));
    for (size_t k = 1; k < records.size(); ++k) {
        const auto& [line, rec] = records[k];
        // Blank lines are skipped only when a tolerate callback is given; otherwise they go
        // through the field-count check like any record.
        if (options.tolerate && blank_line(rec)) {
            options.tolerate(line, "a line of blanks, skipped");
            continue;
        }
        // Extra fields are always an error, too few only without short_rows; e.g. with a header of
        // 3 and short_rows set, a record of 2 passes and its third value is null.
        if (rec.size() > header.size() || (rec.size() < header.size() && !options.short_rows))
            throw CsvFormatError(
                fmt::format("{}: line {}: {} fields where the header has {}", path, line, rec.size(), header.size()));
        if (rec.size() < header.size() && options.tolerate)
            options.tolerate(line, fmt::format("{} fields where the header has {}; the missing ones read as empty",
                                               rec.size(), header.size()));
        for (size_t c = 0; c < header.size(); ++c) {
            if (c >= rec.size() || rec[c].text.empty())
                cols[c].push_null();
            else
                cols[c].push(rec[c].text);
        }
    }
    Frame f;
    for (size_t c = 0; c < header.size(); ++c) {
        // Repeated header names are found only after every row was read, so a row error is
        // reported first.
        if (f.has(header[c].text))
            throw CsvFormatError(fmt::format("CSV file '{}' repeats the column '{}'", path, header[c].text));
        f.set(header[c].text, std::move(cols[c]));
    }
    return f;
}

void write_csv(const Frame& f, const std::string& path) {
    std::string out;
    for (size_t c = 0; c < f.cols(); ++c) {
        if (c) out += ',';
        out += quote_csv(f.names()[c]);
    }
    out += '\n';
    for (size_t r = 0; r < f.rows(); ++r) {
        for (size_t c = 0; c < f.cols(); ++c) {
            if (c) out += ',';
            out += quote_csv(to_text(f.col(c).get(r)));
        }
        out += '\n';
    }
    try {
        fsio::replace_file(path, out);
    } catch (const fsio::Error& e) {
        throw std::runtime_error(fmt::format("cannot write CSV file '{}': {}", path, e.what()));
    }
}

}  // namespace frame
