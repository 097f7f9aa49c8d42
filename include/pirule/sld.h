// Pirule: the debug-hub access library. Only the result code for now; the sld_ calls are added
// with the debug-hub stand-in.
#pragma once

// Result of every sld_ call: 0 is success, 1 unknown hardware, 11 chain in use.
typedef unsigned SLD_ERROR;
