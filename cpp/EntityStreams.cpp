// EntityClass: the stream operations of one entity, over its Link.
#include "Entity.h"
#include "Module.h"

namespace {

// Forwards an entity's stream operations to its module's link, adding the module address, command
// and index that identify the entity. Each one gets the link through sLink first and answers
// aErrResource without it.
constexpr uint8_t kAll = 0xFF;

Link* sLink(Module* module) {
    return module ? module->getLink() : nullptr;
}

}  // namespace

aErr EntityClass::setStreamEnabled(bool on) {
    Link* link = sLink(entityModule());
    if (!link) return aErrResource;
    // kAll takes the option's place, so the switch covers every option of this entity's index.
    return link->enableStream(entityModule()->getModuleAddress(), entityCommand(), kAll, getIndex(),
                              on);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* reference) {
    Link* link = sLink(entityModule());
    if (!link) return aErrResource;
    return link->registerStreamCallback(entityModule()->getModuleAddress(), entityCommand(), option,
                                        getIndex(), enable, callback, reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    Link* link = sLink(entityModule());
    if (!link) return aErrResource;
    // The first kAll stands for the option, the second for the subindex.
    return link->getStreamStatus(entityModule()->getModuleAddress(), entityCommand(), kAll,
                                 getIndex(), kAll, entries, capacity, count);
}
