// Without the gateway library there is no gateway part: --modbus is refused
// when the options are read.
#include "link_program.h"

LinkPart gatewayPart(LinkProgram&)
{
    LinkPart p;
    p.name = "gateway";
    return p;
}
