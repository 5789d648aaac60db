// Control: the loader's automation object (class "Quorvex.Control", interface IControl), one object
// for every client, forwarding each member to the site controller. GetSiteObject hands out a relay
// object: calls on it go to that site's engine (its start and stop stay with the loader).
#pragma once

#include <vector>

#include "platform/com/ComServer.h"

namespace pindrel {

// The control socket's class table: Control as a singleton.
std::vector<ComClassEntry> ControlClasses();

}  // namespace pindrel
