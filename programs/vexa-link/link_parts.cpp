// The parts list: every part of vexa-link, its maker and its option table.
// The list's order is the tie-break of the start-up order, which the parts'
// needs and provides decide (link_program.h); --help shows the options by
// their own places, whatever the list's order. Adding a part is one line here.
#include "link_program.h"

const LinkPartKind kLinkParts[] = {
    { farEndPart, &kFarEndOptions },
    { capturePart, &kCaptureOptions },
    { gridPart, &kGridOptions },
    { servicePart, &kServiceOptions },
    { viewPart, &kViewOptions },
    { statusFilePart, &kStatusFileOptions },
    { reportPart, &kReportOptions },
    { realtimePart, &kRealtimeOptions },
    { gatewayPart, &kGatewayOptions },
    { setPointsPart, &kSetPointOptions },
    { metricsPart, &kMetricsOptions },
    { mqttPart, &kMqttOptions },
    { iec104Part, &kIec104Options },
    { httpPart, nullptr },
    { webPart, &kWebOptions },
    { controlPart, &kControlOptions },
};

const int kLinkPartCount = sizeof kLinkParts / sizeof kLinkParts[0];
