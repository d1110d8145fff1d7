// Link: the whole process-wide state of one link library over one transport.
#pragma once

#include "datafile.h"
#include "device.h"
#include "errors.h"
#include "frame.h"
#include "reprog.h"
#include "transport.h"
#include "variant.h"

namespace linkcore {

// A link library makes one Link at load and its exports call it; tests make fresh ones over
// fake transports. Members are declared in the order they depend on each other.
struct Link {
    Link(Variant variant, Transport& transport, Show_Handler show);

    Variant variant;
    ERRORS errors;
    FRAME frame;
    DEVICE device;
    DATAFILE datafile;
    REPROG reprog;
};

}  // namespace linkcore
