#ifndef TSIM_UEVENTDELIVERY_H
#define TSIM_UEVENTDELIVERY_H

namespace tsim {

// While one is alive on a thread, a uevent this thread sends to a listener
// that has just gone away counts as delivered. umockdev sends each uevent
// to every listener's socket it finds and aborts the whole process when
// one of them went away before its connect or its send (a program on the
// bus that ended at that moment); the kernel's broadcast never fails for a
// listener that left.
class UeventDelivery {
   public:
    UeventDelivery();
    ~UeventDelivery();
    UeventDelivery(const UeventDelivery&) = delete;
    UeventDelivery& operator=(const UeventDelivery&) = delete;
};

}  // namespace tsim

#endif
