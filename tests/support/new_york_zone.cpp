// Linked into the programs whose data has date-times around a daylight-saving change (the items
// table of client_data.h): they run in a zone that has one, America/New_York, where a value that
// goes through local time anywhere on its way would shift (02:30 on 2024-03-10 does not exist).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class TNewYorkZone : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
};

[[maybe_unused]] ::testing::Environment* const gNewYorkZone =
    ::testing::AddGlobalTestEnvironment(new TNewYorkZone);

} // namespace
