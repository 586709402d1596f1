// A lower layer reaching up for the command line: the layer check must refuse this tree.
#include "arguments/cli.hpp"
#include "util/error.hpp"
