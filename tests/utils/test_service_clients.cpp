// The HTTP clients of the market-data and weather services against a local server on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "covarfeed_support.hpp"

namespace {

using namespace covartest;

// Answers one request with a fixed status and body, and keeps the request line.
class OneShotServer {
  public:
    // The address has port 0, so the kernel picks a free loopback port, and getsockname reads it
    // back. The backlog is 1 because only one request is served.
    OneShotServer(int status, std::string body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot start the local server");
        port_ = ntohs(addr.sin_port);
        // The thread captures this, so the destructor must join it before the object goes away.
        thread_ = std::thread([this, status, body = std::move(body)] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buf[4096];
            // Reading stops at the blank line that ends the headers, since the tested clients send
            // GET requests without a body. A closed or failed receive also ends the loop.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            request_line_ = request.substr(0, request.find("\r\n"));
            // Content-Length plus Connection: close let the client find the end of the body. The
            // reason phrase "X" is arbitrary; only the status number matters.
            std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
            ::send(client, reply.data(), reply.size(), 0);
            ::close(client);
        });
    }
    // shutdown makes a blocked accept return when no request ever arrives, so the join cannot
    // hang. The listening socket is closed only after the thread that uses it has finished.
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Joining first guarantees that the server thread has written request_line_ before it is read.
    std::string request_line() {
        if (thread_.joinable()) thread_.join();
        return request_line_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_line_;
};

// The zone is dropped rather than converted. "2024-01-03 00:00:00+01:00" would be 2024-01-02 23:00
// in UTC, yet it is expected as 2024-01-03. A JSON null becomes NaN, and extra columns such as
// "Dividends" are kept.
TEST(ServiceClients, MarketHistoryDropsTheZoneAndKeepsTheServiceColumns) {
    OneShotServer server(200, R"({"columns": ["Date", "Open", "High", "Low", "Close", "Volume", "Dividends"],
        "data": [["2024-01-02T00:00:00-05:00", 77.5, 78, 76, 77, 1200, 0],
                 ["2024-01-03 00:00:00+01:00", null, 79, 77, 78, 900, 0],
                 ["2024-01-04T00:00:00Z", 79, 80, 78, 79.5, 1000, 0]]})");
    Frame got = cf::http_market_data(server.url())->history("BZ=F", ts("2024-01-01"), ts("2024-01-05"));
    // The "=" in the ticker is percent-encoded as %3D in the query.
    EXPECT_EQ(server.request_line(), "GET /history?ticker=BZ%3DF&start=2024-01-01&end=2024-01-05 HTTP/1.1");
    EXPECT_EQ(got.names(), (std::vector<std::string>{"Date", "Open", "High", "Low", "Close", "Volume", "Dividends"}));
    EXPECT_EQ(got.col("Date").ts(0), ts("2024-01-02"));
    EXPECT_EQ(got.col("Date").ts(1), ts("2024-01-03"));
    EXPECT_EQ(got.col("Date").ts(2), ts("2024-01-04"));
    EXPECT_TRUE(std::isnan(got.col("Open").f()[1]));
    EXPECT_EQ(got.col("Close").f()[2], 79.5);
}

TEST(ServiceClients, WeatherDailyAsksForThePointAndBothDays) {
    OneShotServer server(200, R"({"columns": ["time", "tavg", "tmin"], "data": [["2024-03-13", 21.5, 15]]})");
    Frame got = cf::http_weather_data(server.url())
                    ->daily({cf::WEATHER_LATITUDE, cf::WEATHER_LONGITUDE}, ts("2024-03-13"), ts("2024-03-14"));
    // The coordinates are sent with all their digits, and both days are sent as plain dates.
    EXPECT_EQ(server.request_line(), "GET /daily?lat=26.13418&lon=43.534378&start=2024-03-13&end=2024-03-14 HTTP/1.1");
    EXPECT_EQ(got.names(), (std::vector<std::string>{"time", "tavg", "tmin"}));
    EXPECT_EQ(got.col("tavg").f(), (std::vector<double>{21.5}));
}

// The error text names the HTTP status but not the host.
TEST(ServiceClients, FailuresAreErrorsWithoutTheAddress) {
    {
        OneShotServer server(500, "{}");
        try {
            cf::http_market_data(server.url())->history("BZ=F", ts("2024-01-01"), ts("2024-01-05"));
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("HTTP status 500"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
        }
    }
    {
        // A data row with fewer cells than the column list is an error.
        OneShotServer server(200, R"({"columns": ["time", "tavg"], "data": [["2024-03-13"]]})");
        EXPECT_THROW(cf::http_weather_data(server.url())->daily({1, 2}, ts("2024-03-13"), ts("2024-03-13")),
                     std::runtime_error);
    }
    // An empty address fails at the request itself, without any server.
    EXPECT_THROW(cf::http_market_data("")->history("BZ=F", ts("2024-01-01"), ts("2024-01-05")), std::runtime_error);
}

// Until a caller sets its feeds, the module's clients have no address: the cache is served.
class DefaultFeeds : public CovarFixture {};

TEST_F(DefaultFeeds, WithoutAnAddressTheCacheIsServed) {
    // set_feeds takes the market client, the weather client and a clock. Here the clock returns
    // the fixture's `today`.
    cf::set_feeds({cf::http_market_data(""), cf::http_weather_data(""), [this] { return today; }});
    write_text(cf::OIL_CACHE_FILE, "Date,Open,High,Low,Close,Volume\n2024-01-02,70,71,69,70,5\n");
    Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
    EXPECT_EQ(got.rows(), 1u);
    // The fetch failure is printed, not thrown, and the cached row is returned.
    EXPECT_EQ(printed(), "Error fetching oil price data: no address is set for the market-data service\n");
}

}  // namespace
