// Luripan: debug names of the device families.
#pragma once

// The family's debug name for family numbers 1..62; "Unknown" for any other number.
const char* dstr_get_debug_string(int family);
