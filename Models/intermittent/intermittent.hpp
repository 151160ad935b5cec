// Forecasts for intermittent demand, shared by every model: the test that tells an intermittent
// series (many periods without demand) from a smooth one, and its expected demand per period.
// Works on plain vectors of one series; it knows nothing of frames, period codes or adapters.
#pragma once

#include <vector>

namespace Models::intermittent {

// A period holds demand when its value is above zero; zero and negative values (net returns) hold
// none, and missing values (NaN) are skipped. The series counts from its first demand on.

// The average inter-demand interval (ADI): periods from the first demand to the end per demand;
// 0 for a series without demand.
double average_demand_interval(const std::vector<double>& y);

// True when a period from the first demand on holds no demand.
bool has_empty_periods(const std::vector<double>& y);

// True when the ADI reaches 1.32, the cut-off of Syntetos, Boylan and Croston (2005) between
// smooth or erratic demand and intermittent or lumpy demand. (Their second cut-off, CV² of the
// demand sizes at 0.49, only chooses between intermittent methods; the one below serves both.)
bool is_intermittent(const std::vector<double>& y);

// The expected demand per period after the end of the series, by the method of Teunter, Syntetos
// and Babai (2011): the demand size (smoothed at demands only) times the probability of demand
// (smoothed every period), both started from their means over the series. Unlike Croston's method
// it follows demand that dies out: every period without demand lowers the probability, so the
// forecast falls toward 0 the longer the series has been without demand. Never below 0; 0 for a
// series without demand.
double expected_demand(const std::vector<double>& y);

}  // namespace Models::intermittent
