// A devserver file that reaches into the backend client: the layer check refuses it.
#include "server.hpp"

#include "backend/client.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"
