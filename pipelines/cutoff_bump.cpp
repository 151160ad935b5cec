// cutoff_bump: moves EndDate of config/schema-base.json one day on. Run from the repository root,
// without arguments; prints "EndDate wasn't used" when EndDate is not set, nothing on success.
#include <exception>
#include <iostream>

#include "pipelines/coreguard.hpp"
#include "pipelines/enddate.hpp"

int main() {
    pipelines::coreguard::forbid_core_dumps();
    try {
        if (!pipelines::enddate::advance_end_date("config/schema-base.json")) std::cout << "EndDate wasn't used\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "cutoff_bump: " << e.what() << "\n";
        return 1;
    }
}
