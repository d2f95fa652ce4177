// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every benchmark program counts its heap allocations (operator new is replaced in
// allocation_counter.cpp), so a benchmark can report allocations per operation.
namespace ovt::bench {

// Allocations made by operator new since the program started.
long allocations();

}  // namespace ovt::bench
