// Calling down is fine.
#include "manifest/file.hpp"
