// Link: the whole process-wide state of one link library over one transport.
#include "link.h"

#include <utility>

namespace linkcore {

Link::Link(Variant variant_, Transport& transport, Show_Handler show)
    : variant(variant_),
      errors(std::move(show)),
      frame(variant_, transport, errors),
      device(frame),
      datafile(variant_, errors),
      reprog(variant_, device, datafile, errors) {}

}  // namespace linkcore
