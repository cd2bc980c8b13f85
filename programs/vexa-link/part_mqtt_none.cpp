// Without the sparkplug library there is no edge node: --mqtt is refused
// when the options are read.
#include "link_program.h"

LinkPart mqttPart(LinkProgram&)
{
    LinkPart p;
    p.name = "mqtt";
    return p;
}
