// System queries (command 73): build, which entities and options exist.
#include "SimModule.h"
#include "SimModuleImpl.h"
#include "aUEI.h"

namespace tsim {

// Tells the host what the module offers without running any of it. sQuery answers by query number,
// and query 1 passes on hasUEI's result as the last reply byte, where aErrNone means the option
// exists and takes the asked access. hasUEI tests the option, then the index, then the permission,
// so an unknown option hides a bad index.
uint8_t SimModule::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    // Both flags may be clear; the question is then only whether the option and index exist.
    const bool wantGet = (flags & ueiOPTION_GET) != 0;
    const bool wantSet = (flags & ueiOPTION_SET) != 0;
    switch (command) {
        case kCmdSystem: {
            const OptionDef* def = findSystemOption(option);
            if (!def) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            bool canGet = def->kind == OptionKind::Get || def->kind == OptionKind::GetSet ||
                          def->kind == OptionKind::Bytes;
            // Call and Bytes options count as settable, since only a Get option refuses a set.
            bool canSet = def->kind != OptionKind::Get;
            if ((wantGet && !canGet) || (wantSet && !canSet)) return aErrPermission;
            return aErrNone;
        }
        case kCmdStore:
            if (option > 2) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet ? aErrPermission : aErrNone;
        case kCmdStream:
            if (option < 1 || option > 2) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet && option != 1 ? aErrPermission : aErrNone;
        case kCmdUpgrade:
            // This option exists only while the loader runs, so the answer can change with a
            // restart.
            if (option != kUpDataUEI || mode_ != Mode::Loader || !config_.ueiData)
                return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet ? aErrPermission : aErrNone;
        default:
            return aErrInvalidEntity;
    }
}

void SimModule::sQuery(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    switch (d[1]) {
        case 255: {
            std::vector<uint8_t> reply = {kCmdQuery, 255};
            put32(reply, build_);
            r.replies.push_back(reply);
            return;
        }
        case 1:
            if (d.size() < 6) break;
            r.replies.push_back({kCmdQuery, 1, d[2], d[3], d[4], hasUEI(d[2], d[3], d[4], d[5])});
            return;
        case 4: {
            if (d.size() < 3) break;
            // An unknown class is answered with a count of 0, not with silence.
            uint8_t count = 0;
            switch (d[2]) {
                case kCmdSystem:
                case kCmdI2C:
                case kCmdStore:
                case kCmdStream:
                case kCmdUpgrade:
                    count = 1;
                    break;
            }
            r.replies.push_back({kCmdQuery, 4, d[2], count});
            return;
        }
        case 5:
        case 6:
            if (d.size() < 4) break;
            // No entity of this module has sub-classes; all sit in group 0.
            r.replies.push_back({kCmdQuery, d[1], d[2], d[3], 0});
            return;
    }
    // Unknown queries, and known ones with missing arguments, end here with a trace note and no
    // reply.
    r.note = "query not answered";
}

}  // namespace tsim
