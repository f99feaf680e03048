#pragma once
// The scan engine: binding an index to its source, the walk with content digests, and the scan driver.
#include "engine/scan/bind.hpp"
#include "engine/scan/digest.hpp"
#include "engine/scan/driver.hpp"
#include "engine/scan/metadata.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/walk.hpp"
