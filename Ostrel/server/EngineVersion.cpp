// The engine's version numbers as the loader and the console read them.
#include "Ostrel/server/EngineVersion.h"
