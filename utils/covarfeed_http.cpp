// HTTP clients of the market-data and weather services (libcurl), answering JSON tables.
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "utils/covarfeed.hpp"

namespace utils::covarfeed {

namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, since any other return value makes curl abort the transfer with a
// write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Percent-encodes one query value; the text is copied into a std::string before curl_free releases
// curl's buffer.
std::string escaped(CURL* curl, const std::string& text) {
    char* e = curl_easy_escape(curl, text.c_str(), int(text.size()));
    std::string out(e);
    curl_free(e);
    return out;
}

// GET base_url + path with the query parameters; the body of a 200 answer. Error texts name the
// service and the path, never the address (which may carry credentials).
std::string http_get(const std::string& service, const std::string& base_url, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& query) {
    // An empty address fails here, before curl is touched; this is how the default feeds fail
    // every request.
    if (base_url.empty()) throw std::runtime_error("no address is set for the " + service + " service");
    // The function-local static runs curl_global_init once, on the first request; a failed result
    // is kept, so every later call throws too.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) throw std::runtime_error("cannot initialise the HTTP client");
    // The handle is released by curl_easy_cleanup on every exit, including the throws below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot initialise the HTTP client");
    std::string url = base_url + path;
    // The first parameter is joined with "?" and later ones with "&"; only values are escaped, so
    // "ticker=BZ=F" is sent as "ticker=BZ%3DF".
    for (size_t k = 0; k < query.size(); ++k)
        url += (k ? "&" : "?") + query[k].first + "=" + escaped(curl.get(), query[k].second);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // 30 s to connect and 300 s for the whole transfer; NOSIGNAL stops curl from using signals to
    // enforce these timeouts, which matters when requests run on several threads.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl.get());
    // A transport failure is reported by curl's own error text, with the path but not the URL.
    if (rc != CURLE_OK)
        throw std::runtime_error(fmt::format("{} service {}: {}", service, path, curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Only 200 counts as success; any other status, including other 2xx codes, throws.
    if (status != 200) throw std::runtime_error(fmt::format("{} service {}: HTTP status {}", service, path, status));
    return body;
}

// "YYYY-MM-DD[ T]HH:MM:SS[.ffffff]" with an optional "Z" or "+HH:MM" / "-HH:MM" suffix: the
// wall-clock date-time, the zone dropped.
frame::Timestamp wall_clock(std::string text) {
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    // A zone suffix is looked for only past the seconds: the sign must be at index 19 or later, so
    // the dashes of the date at indexes 4 and 7 are never cut, while "YYYY-MM-DDTHH:MM:SS-05:00"
    // loses "-05:00".
    if (text.size() > 16) {
        size_t sign = text.find_last_of("+-");
        if (sign != std::string::npos && sign >= 19) text.erase(sign);
    }
    return frame::Timestamp::parse(text);
}

// {"columns": [date column, ...], "data": [[date-time, value, ...], ...]} as a frame: the date
// column as date-times, the others as numbers (null as NaN).
frame::Frame table_from_json(const std::string& body, const std::string& service) {
    // Malformed JSON or a missing "columns" or "data" key throws from nlohmann; the covariate
    // functions catch these as std::exception.
    nlohmann::json doc = nlohmann::json::parse(body);
    const auto& columns = doc.at("columns");
    const auto& data = doc.at("data");
    if (!columns.is_array() || columns.empty() || !data.is_array())
        throw std::runtime_error(service + " service answered a table without columns");
    std::vector<frame::Timestamp> dates;
    // One value vector per non-date column, filled row by row in step with `dates`.
    std::vector<std::vector<double>> values(columns.size() - 1);
    for (const auto& row : data) {
        // Every row must be as long as the header; the first cell must be a JSON string and the
        // others numbers or null, or get<> throws.
        if (!row.is_array() || row.size() != columns.size())
            throw std::runtime_error(service + " service answered a row of " + std::to_string(row.size()) +
                                     " values for " + std::to_string(columns.size()) + " columns");
        dates.push_back(wall_clock(row[0].get<std::string>()));
        for (size_t c = 1; c < row.size(); ++c)
            values[c - 1].push_back(row[c].is_null() ? frame::NaN : row[c].get<double>());
    }
    frame::Frame f;
    // The service's first column name is kept as it is ("Date" or "time"); callers rename it for
    // their caches.
    f.set(columns[0].get<std::string>(), frame::Column::timestamps(std::move(dates)));
    for (size_t c = 1; c < columns.size(); ++c)
        f.set(columns[c].get<std::string>(), frame::Column::floats(std::move(values[c - 1])));
    return f;
}

class HttpMarketData : public MarketData {
  public:
    explicit HttpMarketData(std::string base_url) : base_url_(std::move(base_url)) {}
    frame::Frame history(const std::string& ticker, const frame::Timestamp& start,
                         const frame::Timestamp& end) override {
        std::string body = http_get("market-data", base_url_, "/history",
                                    {{"ticker", ticker}, {"start", start.date().str()}, {"end", end.date().str()}});
        return table_from_json(body, "market-data");
    }

  private:
    std::string base_url_;
};

class HttpWeatherData : public WeatherData {
  public:
    explicit HttpWeatherData(std::string base_url) : base_url_(std::move(base_url)) {}
    frame::Frame daily(const WeatherPoint& point, const frame::Timestamp& start, const frame::Timestamp& end) override {
        std::string body = http_get("weather", base_url_, "/daily",
                                    {{"lat", fmt::format("{}", point.latitude)},
                                     {"lon", fmt::format("{}", point.longitude)},
                                     {"start", start.date().str()},
                                     {"end", end.date().str()}});
        return table_from_json(body, "weather");
    }

  private:
    std::string base_url_;
};

}  // namespace

// An empty address is accepted here; it fails only when a request is made.
std::shared_ptr<MarketData> http_market_data(const std::string& base_url) {
    return std::make_shared<HttpMarketData>(base_url);
}

std::shared_ptr<WeatherData> http_weather_data(const std::string& base_url) {
    return std::make_shared<HttpWeatherData>(base_url);
}

}  // namespace utils::covarfeed
