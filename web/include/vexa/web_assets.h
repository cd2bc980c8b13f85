// The commissioning page's files, compiled into the program (web/CMakeLists.txt
// builds them with esbuild and embeds them): served as they are, from memory.
#ifndef VEXA_WEB_WEB_ASSETS_H
#define VEXA_WEB_WEB_ASSETS_H

#include <stddef.h>

struct WebAsset {
    const char* path; // the route: "/", "/app.js", "/style.css", "/favicon.svg"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

extern const WebAsset WEB_ASSETS[];
extern const int WEB_ASSET_COUNT;

#endif
