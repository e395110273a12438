// UnitArrivals: each appearance of a unit taken once, its own restarts not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UnitArrivals.h"

namespace {

using Serials = std::vector<uint32_t>;

// A step: a bus walk that found `present` and the units it must give as
// new, or (finish != 0) the end of a unit's handling.
struct Step {
    Serials present;
    Serials arrived;
    uint32_t finish = 0;
    bool stillThere = false;
};

TEST(UnitArrivals, TakesEachAppearanceOnce) {
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"units plugged one after another",
         {{{1}, {1}}, {{1, 2}, {2}}, {{1, 2}, {}}, {{1, 2, 3}, {3}}}},
        {"two at once, in bus order, a repeated entry once", {{{5, 4, 5}, {5, 4}}}},
        {"its own restart while busy is not new",
         {{{1}, {1}},
          {{}, {}},
          {{1}, {}},
          {{}, {}},
          {{1}, {}},
          {Serials{}, Serials{}, 1, true},
          {{1}, {}}}},
        {"still there when done: not new at the next walk",
         {{{1}, {1}}, {Serials{}, Serials{}, 1, true}, {{1}, {}}, {{1}, {}}}},
        {"unplugged and plugged in again after it was done",
         {{{1}, {1}}, {Serials{}, Serials{}, 1, true}, {{}, {}}, {{1}, {1}}}},
        {"gone when done (pulled mid-update): its return is new",
         {{{1}, {1}}, {{}, {}}, {Serials{}, Serials{}, 1, false}, {{1}, {1}}}},
        {"gone when done although the last walk still saw it",
         {{{1}, {1}}, {{1}, {}}, {Serials{}, Serials{}, 1, false}, {{1}, {1}}}},
        {"a busy unit's return does not hold back another",
         {{{1}, {1}}, {{2}, {2}}, {{1, 2, 3}, {3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UnitArrivals arrivals;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            if (s.finish)
                arrivals.finished(s.finish, s.stillThere);
            else
                EXPECT_EQ(arrivals.seen(s.present), s.arrived);
        }
    }
}

TEST(UnitArrivals, CountsTheUnitsInHand) {
    UnitArrivals arrivals;
    arrivals.seen({1, 2});
    EXPECT_EQ(arrivals.busy(), 2u);
    arrivals.finished(1, true);
    arrivals.finished(7, false);  // never taken: nothing changes
    EXPECT_EQ(arrivals.busy(), 1u);
    arrivals.finished(2, false);
    EXPECT_EQ(arrivals.busy(), 0u);
    EXPECT_EQ(arrivals.seen({1, 2}), (Serials{2})) << "1 was there when done; 2 was not";
}

}  // namespace
