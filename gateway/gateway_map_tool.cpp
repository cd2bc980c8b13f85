// gateway-map: the gateway's register map (kGatewayMap) and its SunSpec view
// (the generated SunSpec models and what the station puts in them) as CSV,
// JSON or Markdown, for integrators' tools and for the documentation, which
// is this program's output (docs/modbus-map.csv, docs/modbus-map.json, the
// SunSpec section of docs/modbus-map.md).
//
//     gateway-map --csv | --json | --markdown-sunspec
#include <stdio.h>
#include <string.h>

#include <string>

#include <vexa/gateway_map.h>

#include "der_view.h"

namespace {

// Where a block of registers lies and how it repeats. kGatewayMap gives a field's offset inside
// its block; together they give the register as first + i * stride + offset for copy i, counted
// from 0. For the PCS sub-block the start of the CCU block has to be added.
struct Block {
    // The key that csv() and jsonOut() match against GatewayField::block to collect a block's
    // fields.
    int block;
    const char* name;
    const char* registers; // input / holding
    int first; // the PCS sub-block: within its CCU block
    // For a block that occurs once this is its size, as there is no next copy to step to.
    int stride;
    int count;
};

// The order of the rows is the order of the blocks in the CSV and JSON output. Within a block the
// fields keep the order of kGatewayMap.
constexpr Block kBlocks[] = {
    { GW_BLOCK_STATION, "station", "input", GW_STATION_BASE, GW_STATION_SIZE, 1 },
    { GW_BLOCK_EAU, "eau", "input", GW_EAU_BASE, GW_EAU_STRIDE, GW_EAU_BLOCKS },
    { GW_BLOCK_CCU, "ccu", "input", GW_CCU_BASE, GW_CCU_STRIDE, GW_CCU_BLOCKS },
    { GW_BLOCK_PCS, "pcs", "input", GW_PCS_OFFSET, GW_PCS_STRIDE, CCU_PCS_NUMBER },
    { GW_BLOCK_CONTROL, "control", "holding", GW_CONTROL_BASE, GW_CONTROL_SIZE, 1 },
    { GW_BLOCK_SETPOINT, "setpoint", "holding", GW_SETPOINT_BASE, GW_SETPOINT_STRIDE, GW_SETPOINT_BLOCKS },
    { GW_BLOCK_DISPATCH, "dispatch", "input", GW_DISPATCH_BASE, GW_DISPATCH_SIZE, 1 },
    { GW_BLOCK_STORAGE, "storage", "input", GW_STORAGE_BASE, GW_STORAGE_SIZE, 1 },
    { GW_BLOCK_GRID, "grid", "input", GW_GRID_BASE, GW_GRID_SIZE, 1 },
    { GW_BLOCK_FUNCTIONS, "functions", "holding", GW_FUNCTIONS_BASE, GW_FUNCTIONS_SIZE, 1 },
};
// Stops the build when GW_BLOCKS grows without a new row here; the fields of a block with no row
// would be missing from both outputs.
static_assert(sizeof kBlocks / sizeof kBlocks[0] == GW_BLOCKS, "every block named");

// The type code is used directly as an index, so the names must stay in the order of the codes and
// para_type must be between 0 and 5. A new type needs its name added here.
const char* typeName(int para_type)
{
    static const char* const names[] = { "u16", "i16", "u32", "u64", "f32", "i32" };
    return names[para_type];
}

// Any type without a case of its own is reported as "string", so a new SunSpec type has to be
// given a case or it will be mislabelled.
const char* ssTypeName(int para_type)
{
    switch (para_type) {
    case SS_UINT16:
        return "uint16";
    case SS_INT16:
        return "int16";
    case SS_ENUM16:
        return "enum16";
    case SS_BITFIELD16:
        return "bitfield16";
    case SS_SUNSSF:
        return "sunssf";
    case SS_PAD:
        return "pad";
    case SS_UINT32:
        return "uint32";
    case SS_INT32:
        return "int32";
    case SS_BITFIELD32:
        return "bitfield32";
    case SS_ACC32:
        return "acc32";
    case SS_FLOAT32:
        return "float32";
    case SS_UINT64:
        return "uint64";
    case SS_ACC64:
        return "acc64";
    default:
        return "string";
    }
}

// What a SunSpec point reads: the station's value, or not implemented.
std::string ssMeaning(const SunSpecPoint& para_p)
{
    // ID and L describe the model itself, so they are answered from the model tables before the
    // station's sources are asked. The text is then the number the point reads.
    if (strcmp(para_p.name, "ID") == 0) {
        return std::to_string(para_p.model);
    }
    if (strcmp(para_p.name, "L") == 0) {
        for (const SunSpecModel& m : kSunSpecModels) {
            if (m.id == para_p.model) {
                return std::to_string(m.length);
            }
        }
    }
    // An empty source means the station has nothing for this point. jsonOut() compares the result
    // with the words "not implemented" to set its "implemented" flag, so the wording must be
    // changed in both places.
    const char* s = ssSource(para_p.model, para_p.name);
    return *s ? s : "not implemented";
}

// "rw" for 704's controls (FC6/16/23), "ro" for the rest of the view.
const char* ssAccess(const SunSpecPoint& para_p)
{
    return ssControl(para_p.model, para_p.name) ? "rw" : "ro";
}

// Joins four hex digits per register, first register first, so a two-register point shows eight
// digits after "0x". A string can be many registers long and is given as a fixed text instead; its
// single pass through the loop is discarded.
std::string ssNotImplementedHex(const SunSpecPoint& para_p)
{
    std::string out = "0x";
    char w[8];
    const int words = para_p.type == SS_STRING ? 1 : para_p.size;
    for (int i = 0; i < words; i++) {
        snprintf(w, sizeof w, "%04X", ssNotImplemented(para_p.type, i));
        out += w;
    }
    return para_p.type == SS_STRING ? "0x0000 (every register)" : out;
}

// Quotes a field when it holds a comma or a quote, and doubles the quotes inside: a,"b" becomes
// "a,""b""". A line break does not trigger quoting, so names and meanings have to be single lines.
std::string csvField(const std::string& para_s)
{
    if (para_s.find_first_of(",\"") == std::string::npos) {
        return para_s;
    }
    std::string out = "\"";
    for (char c : para_s) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// Returns the text with its surrounding quotes, which is why the formats in jsonOut() use a bare
// %s for it. Quotes and backslashes are escaped; control characters pass through as they are, so
// the texts must not contain them.
std::string json(const std::string& para_s)
{
    std::string out = "\"";
    for (char c : para_s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Registers, discrete inputs and SunSpec points share one header, so each of the three row formats
// must keep the same eleven columns in the same order.
void csv()
{
    printf("registers,block,first,stride,blocks,offset,words,type,access,name,meaning\n");
    for (const Block& b : kBlocks) {
        // The whole map is scanned once per block, which groups the rows by block even if
        // kGatewayMap does not.
        for (const GatewayField& f : kGatewayMap) {
            if (f.block == b.block) {
                printf("%s,%s,%d,%d,%d,%u,%u,%s,%s,%s,%s\n", b.registers, b.name, b.first, b.stride, b.count, f.offset,
                    f.words, typeName(f.type), f.access == GW_RW ? "rw" : "ro", csvField(f.name).c_str(),
                    csvField(f.meaning).c_str());
            }
        }
    }
    // The discrete inputs (functions 2 and 1): one bit each.
    for (const GatewayDiscreteInput& d : kGatewayDiscrete) {
        // The bit number goes in the offset column, and the position is given as one block
        // starting at 0.
        printf("discrete,discrete,0,1,1,%d,1,bit,ro,%s,%s\n", d.bit, csvField(d.name).c_str(),
            csvField(d.meaning).c_str());
    }
    // The SunSpec view: function 3, offsets from the base (40000 by default).
    for (const SunSpecPoint& p : kSunSpecPoints) {
        printf("sunspec,model %u,%u,0,1,%u,%u,%s,%s,%s,%s\n", p.model, ssModelStart(p.model), p.offset, p.size,
            ssTypeName(p.type), ssAccess(p), csvField(p.name).c_str(), csvField(ssMeaning(p)).c_str());
    }
}

// Writes the JSON piece by piece, so commas and brackets depend on the order of the calls. JSON
// allows no comma after the last element, and each list below deals with that in its own way.
void jsonOut()
{
    printf("{\n  \"map_version\": %u,\n", GW_MAP_VERSION);
    printf("  \"input_registers\": %u,\n  \"holding_registers\": %u,\n", GW_INPUT_REGISTERS, GW_HOLDING_REGISTERS);
    printf("  \"blocks\": [\n");
    for (size_t i = 0; i < sizeof kBlocks / sizeof kBlocks[0]; i++) {
        const Block& b = kBlocks[i];
        printf("    {\"name\": \"%s\", \"registers\": \"%s\", \"first\": %d, \"stride\": %d, \"blocks\": %d, "
               "\"fields\": [\n",
            b.name, b.registers, b.first, b.stride, b.count);
        // Fields are filtered by block, so the last match is not known in advance. The separator
        // is therefore printed before every field except the first.
        bool first = true;
        for (const GatewayField& f : kGatewayMap) {
            if (f.block == b.block) {
                printf("%s      {\"offset\": %u, \"words\": %u, \"type\": \"%s\", \"access\": \"%s\", \"name\": %s, "
                       "\"meaning\": %s}",
                    first ? "" : ",\n", f.offset, f.words, typeName(f.type), f.access == GW_RW ? "rw" : "ro",
                    json(f.name).c_str(), json(f.meaning).c_str());
                first = false;
            }
        }
        // The index shows which block is last, so here the comma can follow the element.
        printf("\n    ]}%s\n", i + 1 < sizeof kBlocks / sizeof kBlocks[0] ? "," : "");
    }
    printf("  ],\n  \"discrete_inputs\": [\n");
    for (int i = 0; i < STATION_BITS; i++) {
        const GatewayDiscreteInput& d = kGatewayDiscrete[i];
        printf("    {\"bit\": %d, \"name\": %s, \"meaning\": %s}%s\n", d.bit, json(d.name).c_str(),
            json(d.meaning).c_str(), i + 1 < STATION_BITS ? "," : "");
    }
    printf("  ],\n");
    printf("  \"sunspec\": {\"base_default\": %d, \"registers\": %u, \"marker\": [%u, %u], \"models\": [\n",
        GW_SUNSPEC_BASE_DEFAULT, GW_SUNSPEC_REGISTERS, SS_MARKER_HIGH, SS_MARKER_LOW);
    for (int m = 0; m < SUNSPEC_MODELS; m++) {
        const SunSpecModel& sm = kSunSpecModels[m];
        printf("    {\"id\": %u, \"name\": %s, \"length\": %u, \"start\": %u, \"points\": [\n", sm.id,
            json(sm.name).c_str(), sm.length, ssModelStart(sm.id));
        // Points are filtered by model, so the separator goes in front, as for the fields above.
        bool first = true;
        for (const SunSpecPoint& p : kSunSpecPoints) {
            if (p.model == sm.id) {
                // "access" is what the gateway's view allows, "definition_access" what the model's
                // definition says. They can differ: a point writable by definition reads "ro" when
                // ssControl does not name it.
                printf("%s      {\"offset\": %u, \"size\": %u, \"type\": \"%s\", \"access\": \"%s\", "
                       "\"definition_access\": \"%s\", \"name\": %s, \"sf\": %s, \"units\": %s, "
                       "\"implemented\": %s, \"meaning\": %s}",
                    first ? "" : ",\n", p.offset, p.size, ssTypeName(p.type), ssAccess(p), p.writable ? "RW" : "R",
                    json(p.name).c_str(), json(p.sf).c_str(), json(p.units).c_str(),
                    ssMeaning(p) == "not implemented" ? "false" : "true", json(ssMeaning(p)).c_str());
                first = false;
            }
        }
        // The comma is unconditional because the end model always follows the last real one.
        printf("\n    ]},\n");
    }
    printf("    {\"id\": %u, \"name\": \"end\", \"length\": 0, \"start\": %u, \"points\": []}\n", SS_END_ID,
        ssModelStart(SS_END_ID));
    printf("  ]}\n}\n");
}

// One heading and table per model. Cells are printed without escaping, so a "|" in a unit or
// meaning would split its row.
void markdownSunspec()
{
    for (int m = 0; m < SUNSPEC_MODELS; m++) {
        const SunSpecModel& sm = kSunSpecModels[m];
        printf("### Model %u (%s), base + %u, L %u\n\n", sm.id, sm.name, ssModelStart(sm.id), sm.length);
        printf("| Offset | Size | Type | Point | SF | Units | Access | Not implemented | Reads |\n"
               "|---:|---:|---|---|---|---|---|---|---|\n");
        for (const SunSpecPoint& p : kSunSpecPoints) {
            if (p.model == sm.id) {
                printf("| %u | %u | %s | `%s` | %s | %s | %s | %s | %s |\n", p.offset, p.size, ssTypeName(p.type),
                    p.name, p.sf, p.units, ssAccess(p), ssNotImplementedHex(p).c_str(), ssMeaning(p).c_str());
            }
        }
        printf("\n");
    }
    printf("### End model, base + %u\n\n`0xFFFF`, `0`.\n", ssModelStart(SS_END_ID));
}

} // namespace

int main(int argc, char** argv)
{
    // Anything but exactly one argument becomes an empty option, which matches none of the three
    // and ends at the usage message.
    const char* what = argc == 2 ? argv[1] : "";
    if (strcmp(what, "--csv") == 0) {
        csv();
    } else if (strcmp(what, "--json") == 0) {
        jsonOut();
    } else if (strcmp(what, "--markdown-sunspec") == 0) {
        markdownSunspec();
    } else {
        // Goes to stderr so that a redirected output file does not receive it. The exit status 2
        // lets a build script tell wrong usage from a finished run, which returns 0.
        fprintf(stderr, "usage: gateway-map --csv | --json | --markdown-sunspec\n");
        return 2;
    }
    return 0;
}
