// The accuracy benchmark's reader and scores: a repeated series id is an error naming the id and the
// file, and a series whose MASE scale is zero is left out of the mean MASE and counted.
#include "bench/accuracy/sets.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A fresh folder holding the given files.
fs::path folder_with(const std::map<std::string, std::string>& files) {
    const fs::path dir = fs::temp_directory_path() /
                         ("accuracy_sets_" + std::to_string(getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
    return dir;
}

const std::string kWideTrain = "id,v1,v2,v3\nA,1,2,3\nB,10,10,10\n";
const std::string kWideTest = "id,v1\nA,4\nB,10\n";
const std::string kLongTrain = "unique_id,ds,y\nQ1,2000-03-31,1\nQ1,2000-06-30,2\nQ2,2000-03-31,5\nQ2,2000-06-30,6\n";
const std::string kLongTest = "unique_id,ds,y\nQ1,2000-09-30,3\nQ2,2000-09-30,7\n";

TEST(AccuracySets, RepeatedSeriesIdIsAnErrorNamingIdAndFile) {
    struct Case {
        std::string name, file, text, id;
    };
    const Case cases[] = {
        {"wide train", "Weekly-train-x.csv", kWideTrain + "A,100,200,300\n", "A"},
        {"wide test", "Weekly-test-x.csv", kWideTest + "B,400\n", "B"},
        {"long train, rows apart", "M3-Quarterly-train-x.csv", kLongTrain + "Q1,2000-09-30,3\n", "Q1"},
        {"long test, rows apart", "M3-Quarterly-test-x.csv", kLongTest + "Q1,2000-12-31,4\n", "Q1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> files = {{"Weekly-train-x.csv", kWideTrain},
                                                    {"Weekly-test-x.csv", kWideTest},
                                                    {"M3-Quarterly-train-x.csv", kLongTrain},
                                                    {"M3-Quarterly-test-x.csv", kLongTest}};
        files[c.file] = c.text;
        const fs::path dir = folder_with(files);
        try {
            accuracy::read_sets(dir);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find((dir / c.file).string()), std::string::npos) << message;
            EXPECT_NE(message.find("'" + c.id + "'"), std::string::npos) << message;
        }
        fs::remove_all(dir);
    }
}

// Naive forecasts (the last value) of every series: a history with zero scale (constant, or for the
// quarterly set repeating every four quarters) is left out of the mean MASE and counted.
TEST(AccuracySets, ZeroScaleSeriesLeftOutOfTheMeanAndCounted) {
    const fs::path dir = folder_with(
        {{"Weekly-train-x.csv", "id,v1,v2,v3\nA,1,2,3\nB,10,10,10\nC,5,7,\n"},
         {"Weekly-test-x.csv", "id,v1,v2\nA,4,5\nB,10,10\nC,7,11\n"},
         {"M3-Quarterly-train-x.csv", "unique_id,ds,y\n"
                                      "S,1,1\nS,2,2\nS,3,3\nS,4,4\nS,5,1\nS,6,2\nS,7,3\nS,8,4\n"
                                      "T,1,1\nT,2,2\nT,3,3\nT,4,4\nT,5,3\nT,6,4\nT,7,5\nT,8,6\n"},
         {"M3-Quarterly-test-x.csv", "unique_id,ds,y\nS,9,5\nT,9,8\n"}});
    const auto sets = accuracy::read_sets(dir);
    struct Want {
        std::string set;
        size_t series;
        double mase;
        size_t left_out;
    };
    // Weekly (period 1): A |4-3|,|5-3| over scale 1 = 1.5; C |7-7|,|11-7| over scale 2 = 1; B constant.
    // Quarterly (period 4): T |8-6| over scale 2 = 1; S repeats every four quarters.
    const Want wants[] = {{"M3-Quarterly", 2, 1.0, 1}, {"Weekly", 3, 1.25, 1}};
    ASSERT_EQ(sets.size(), 2u);
    for (size_t k = 0; k < sets.size(); ++k) {
        const accuracy::Set& set = sets[k];
        SCOPED_TRACE(set.name);
        EXPECT_EQ(set.name, wants[k].set);
        ASSERT_EQ(set.series.size(), wants[k].series);
        std::vector<accuracy::SeriesScore> per;
        for (const auto& s : set.series)
            per.push_back(accuracy::score_series(set, s, std::vector<double>(s.test.size(), s.train.back())));
        const accuracy::SetScore score = accuracy::mean_score(per);
        EXPECT_DOUBLE_EQ(score.mase, wants[k].mase);
        EXPECT_EQ(score.mase_left_out, wants[k].left_out);
    }
    fs::remove_all(dir);
}

}  // namespace
