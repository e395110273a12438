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
    bool stillThere = false;  // on the bus when done
    size_t source = UnitArrivals::kBus;
};

constexpr size_t kNet = 1;  // a source that forgets after two missed walks

void sRun(UnitArrivals& arrivals, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        if (s.finish)
            arrivals.finished(s.finish, s.stillThere);
        else
            EXPECT_EQ(arrivals.seen(s.present, s.source), s.arrived);
    }
}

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
        sRun(arrivals, c.steps);
    }
}

// A network search may miss a module that is there: one lost answer does
// not make its next answer a new unit, two searches in a row without it
// do. A unit on the bus and the network is one unit.
TEST(UnitArrivals, ASearchThatMayMissAUnitForgetsItAfterItsToleratedMisses) {
    const Step done1 = {Serials{}, Serials{}, 1, false};
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"one search without it is not its leaving",
         {{{1}, {1}, 0, false, kNet}, done1, {{}, {}, 0, false, kNet}, {{1}, {}, 0, false, kNet}}},
        {"two searches in a row without it are",
         {{{1}, {1}, 0, false, kNet},
          done1,
          {{}, {}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          {{1}, {1}, 0, false, kNet}}},
        {"misses apart do not add up",
         {{{1}, {1}, 0, false, kNet},
          done1,
          {{}, {}, 0, false, kNet},
          {{1}, {}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          {{1}, {}, 0, false, kNet}}},
        {"its own restarts while busy are not counted",
         {{{1}, {1}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          done1,
          {{}, {}, 0, false, kNet},
          {{1}, {}, 0, false, kNet}}},
        {"on the bus and the network: unplugged from the bus, still there",
         {{{1}, {1}},
          {{1}, {}, 0, false, kNet},
          {Serials{}, Serials{}, 1, true},
          {{}, {}},
          {{1}, {}, 0, false, kNet},
          {{1}, {}}}},
        {"gone from both, then back on the bus: new",
         {{{1}, {1}},
          {{1}, {}, 0, false, kNet},
          done1,
          {{}, {}, 0, false, kNet},
          {{}, {}, 0, false, kNet},
          {{1}, {1}}}},
        {"a unit of the bus is not held by the network's tolerance",
         {{{1}, {1}}, {{}, {}, 0, false, kNet}, done1, {{1}, {1}}}},
        {"the bus's walks do not count against a network unit",
         {{{2}, {2}, 0, false, kNet},
          {Serials{}, Serials{}, 2, false},
          {{}, {}},
          {{}, {}},
          {{2}, {}, 0, false, kNet}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UnitArrivals arrivals;
        arrivals.tolerate(kNet, 2);
        sRun(arrivals, c.steps);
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
