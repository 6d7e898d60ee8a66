// Placeholder definition until the bus layer provides it.
#include "bus/node_record.h"

NodeRecord g_CurrentNode;
