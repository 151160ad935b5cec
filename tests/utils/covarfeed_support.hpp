// Shared pieces of the covariate tests: a scratch working directory with Data/, a settable clock,
// recording fakes of the two services, captured standard output and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/covarfeed.hpp"

namespace covartest {

using frame::Column;
using frame::Date;
using frame::Frame;
using frame::Timestamp;
namespace cf = utils::covarfeed;

inline Timestamp ts(const std::string& text) { return Timestamp::parse(text); }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::vector<std::string> dates_of(const Frame& f, const std::string& col) {
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r) out.push_back(f.col(col).ts(r).date().str());
    return out;
}

inline std::string shortest(double v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A call made to a fake service: the ticker (or "lat,lon") and the two days asked for.
struct Call {
    std::string what, start, end;
    bool operator==(const Call&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.what << " " << c.start << ".." << c.end;
}

struct FakeMarket : cf::MarketData {
    std::vector<Call> calls;
    Frame answer;
    std::string error;  // thrown when not empty
    Frame history(const std::string& ticker, const Timestamp& start, const Timestamp& end) override {
        calls.push_back({ticker, start.date().str(), end.date().str()});
        if (!error.empty()) throw std::runtime_error(error);
        return answer;
    }
};

struct FakeWeather : cf::WeatherData {
    std::vector<Call> calls;
    Frame answer;
    std::string error;
    Frame daily(const cf::WeatherPoint& p, const Timestamp& start, const Timestamp& end) override {
        calls.push_back({shortest(p.latitude) + "," + shortest(p.longitude), start.date().str(), end.date().str()});
        if (!error.empty()) throw std::runtime_error(error);
        return answer;
    }
};

// Runs each test in a fresh directory holding an empty Data/, with fake services, a clock set by
// `today`, and standard output captured in `printed()`.
class CovarFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::filesystem::current_path();
        char pattern[] = "/tmp/covarfeed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
        std::filesystem::create_directory("Data");
        saved_ = cf::current_feeds();
        cf::set_feeds({market, weather, [this] { return today; }});
        old_out_ = std::cout.rdbuf(out_.rdbuf());
    }
    void TearDown() override {
        std::cout.rdbuf(old_out_);
        cf::set_feeds(saved_);
        std::filesystem::current_path(home_);
        std::filesystem::remove_all(dir_);
    }
    std::string printed() const { return out_.str(); }

    std::shared_ptr<FakeMarket> market = std::make_shared<FakeMarket>();
    std::shared_ptr<FakeWeather> weather = std::make_shared<FakeWeather>();
    Date today = Date::parse("2024-01-10");

  private:
    std::filesystem::path home_, dir_;
    cf::Feeds saved_;
    std::ostringstream out_;
    std::streambuf* old_out_ = nullptr;
};

}  // namespace covartest
