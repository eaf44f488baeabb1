// Every test in this binary sees a quiet machine with more processors than any team it asks
// for, so that runs asked for on 3 or 8 threads take those teams on a small or busy test
// machine too; the k-means' team choice would otherwise cut them to the processors free,
// and the team paths would go untested. Tests of that choice force their own.
#include <gtest/gtest.h>

#include "kmeans_team.h"

namespace {

namespace km = VexoCommon::kmeans_detail;

class QuietMachine : public ::testing::Environment {
public:
    void SetUp() override { km::ForceTeams(&kQuiet); }
    void TearDown() override { km::ForceTeams(nullptr); }

private:
    static constexpr km::ForcedTeams kQuiet{{1024, 0}, nullptr};
};

const ::testing::Environment* const kQuietMachine = ::testing::AddGlobalTestEnvironment(new QuietMachine);

}  // namespace
