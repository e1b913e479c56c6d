#pragma once
// Symbols of the module's binary interface; everything else is hidden.
#define ORBXAM_API __attribute__((visibility("default")))
