#pragma once
// Symbol visibility of the base library: everything is hidden unless marked.
#define ORBBASE_API __attribute__((visibility("default")))
