-- Wireshark / tshark dissector for VEXA link captures.
--
-- A capture (pcap, link type LINKTYPE_USER0 = 147) holds one packet per SPI
-- transfer between the VEXA controller and its bus co-processor: our 20-byte
-- capture header (protocol "vexacap": direction, link cycle, exchange, the
-- engine's verdict, sequence number) followed by the 1024-byte link frame
-- (protocol "vexa": head, type, frame number, heartbeat, length, payload, CRC).
--
-- Use:   tshark -X lua_script:vexa_link.lua -r run.pcap
--        wireshark -X lua_script:vexa_link.lua run.pcap
-- or copy it to ~/.local/lib/wireshark/plugins/.
--
-- Preferences (Edit > Preferences > Protocols > VEXA, or tshark -o):
--   vexa.station    the station file (XML) of the run: which nodes the
--                   controller knows and their AO / AI lengths, so that each
--                   node's fields in a data block can be shown
--   vexa.test_step  the run had the engine's test step on (the first CCU
--                   record then answers at bus address 233)
-- Without a station file every EAU and CCU of the node table is taken as
-- known, with whole sections (EAU AO 8 / AI 16, CCU AO 16 / AI 32 bytes).
--
-- Filters: vexa.type, vexa.node.address (management entries and data
-- blocks alike), vexacap.verdict, vexacap.refused (present on refused frames
-- only), vexacap.cycle, vexa.crc.status, vexa.heartbeat.

local cap = Proto("vexacap", "VEXA link capture header")
local link = Proto("vexa", "VEXA SPI link frame")

-- Wire constants: the frame and the capture header.
local CAP_HEADER_SIZE = 20
local FRAME_LENGTH = 1024
local PAYLOAD_OFFSET = 8
local BLOCK_LENGTH = 1014
local CRC_OFFSET = 1022
local NODE_ENTRY_SIZE = 6
local NODE_TABLE_MAX = 128
local TYPE_EAU = 0x0109
local TYPE_CCU = 0x0000
local ADDRESS_EMPTY = 0xFFFF
local TEST_STEP_ADDRESS = 233
local EAU_AO, EAU_AI, CCU_AO, CCU_AI = 8, 16, 16, 32

-- Capture header values.
local DIR_TO_PEER, DIR_FROM_PEER = 0, 1
local V_SENT, V_ACCEPTED, V_REFUSED, V_UNSETTLED = 0, 1, 2, 3

local directions = { [0] = "controller to co-processor", [1] = "co-processor to controller",
                     [2] = "what the controller decoded", [3] = "where the capture came from" }
local DIR_DECODED = 2
local DIR_PROVENANCE = 3
local prov_texts = { [1] = "prov_station", [2] = "prov_program", [3] = "prov_version", [4] = "prov_commit",
                     [5] = "prov_set_point", [6] = "prov_control", [7] = "prov_far_end" }
local exchanges = { [0] = "control", [1] = "management", [2] = "data", [255] = "unknown" }
local verdicts = { [0] = "sent", [1] = "accepted", [2] = "refused", [3] = "unsettled" }
local checks = { [0] = "head", [1] = "frame number", [2] = "heartbeat", [3] = "length", [4] = "CRC",
                 [255] = "none" }
local frame_types = {
    [0x01] = "Control request", [0x81] = "Control reply",
    [0x02] = "Management request", [0x82] = "Management reply",
    [0x03] = "Data request", [0x83] = "Data reply",
}
local node_types = { [TYPE_EAU] = "EAU", [TYPE_CCU] = "CCU" }
local commands = { [1] = "DeviceReset", [2] = "ECATReset" }
local modes = { [0] = "ErrorRetain", [1] = "DeviceReset", [2] = "ECATReset", [3] = "OtherRetain" }
local crc_status = { [0] = "Bad", [1] = "Good" }

-- --- fields ------------------------------------------------------------------

local cf = {
    version = ProtoField.uint8("vexacap.version", "Header version"),
    hdrlen = ProtoField.uint8("vexacap.hdrlen", "Header length"),
    direction = ProtoField.uint8("vexacap.direction", "Direction", base.DEC, directions),
    exchange = ProtoField.uint8("vexacap.exchange", "Exchange", base.DEC, exchanges),
    verdict = ProtoField.uint8("vexacap.verdict", "Verdict", base.DEC, verdicts),
    check = ProtoField.uint8("vexacap.check", "Check", base.DEC, checks),
    refused = ProtoField.uint8("vexacap.refused", "Refused by", base.DEC, checks),
    flags = ProtoField.uint8("vexacap.flags", "Flags", base.HEX),
    failed = ProtoField.bool("vexacap.flags.failed", "Transfer failed", 8, nil, 0x01),
    short = ProtoField.bool("vexacap.flags.short", "Shorter than a frame", 8, nil, 0x02),
    window = ProtoField.bool("vexacap.flags.window", "Starts a window of a cut", 8, nil, 0x04),
    cycle = ProtoField.uint64("vexacap.cycle", "Link cycle"),
    seq = ProtoField.uint32("vexacap.seq", "Sequence number"),
    dropped = ProtoField.uint32("vexacap.dropped", "Frames dropped before this one"),
    left_out = ProtoField.uint32("vexacap.left_out", "Frames left out of the cut before this one"),
    -- the provenance record (direction 3), first in each file: where the capture came from
    prov_format = ProtoField.uint8("vexacap.provenance.format", "Provenance format"),
    prov_test_step = ProtoField.bool("vexacap.provenance.test_step", "Test step", 8, nil, 0x01),
    prov_nodes = ProtoField.uint16("vexacap.provenance.nodes", "Nodes configured"),
    prov_sha256 = ProtoField.bytes("vexacap.provenance.sha256", "Station file SHA-256"),
    prov_node = ProtoField.uint16("vexacap.provenance.node", "Node address", base.HEX),
    prov_node_type = ProtoField.uint16("vexacap.provenance.node_type", "Node type", base.HEX, node_types),
    prov_station = ProtoField.string("vexacap.provenance.station", "Station file"),
    prov_program = ProtoField.string("vexacap.provenance.program", "Program"),
    prov_version = ProtoField.string("vexacap.provenance.version", "Version"),
    prov_commit = ProtoField.string("vexacap.provenance.commit", "Commit"),
    prov_set_point = ProtoField.string("vexacap.provenance.set_point", "Set points"),
    prov_control = ProtoField.string("vexacap.provenance.control", "Control step"),
    prov_far_end = ProtoField.string("vexacap.provenance.far_end", "Far end"),
    -- a decoded-values record (direction 2): what the engine decoded after a data phase
    dec_format = ProtoField.uint8("vexacap.decoded.format", "Decoded values format"),
    dec_flags = ProtoField.uint8("vexacap.decoded.flags", "Flags", base.HEX),
    dec_key = ProtoField.bool("vexacap.decoded.key", "Key (the image from all zero)", 8, nil, 0x01),
    dec_last = ProtoField.bool("vexacap.decoded.last", "The cycle's last part", 8, nil, 0x02),
    dec_part = ProtoField.uint8("vexacap.decoded.part", "Part"),
    dec_count = ProtoField.uint8("vexacap.decoded.slots", "Node slots in this part"),
    dec_digest = ProtoField.uint64("vexacap.decoded.digest", "Digest of the cycle's values", base.HEX),
    dec_slot = ProtoField.uint8("vexacap.decoded.slot", "Node slot"),
    dec_address = ProtoField.uint16("vexacap.decoded.address", "Address", base.HEX),
    dec_type = ProtoField.uint16("vexacap.decoded.type", "Type", base.HEX),
    dec_status = ProtoField.uint16("vexacap.decoded.status", "Table status", base.HEX),
    dec_record = ProtoField.uint16("vexacap.decoded.record_status", "Record status", base.HEX),
    dec_ao = ProtoField.bytes("vexacap.decoded.ao", "AO readback"),
    dec_ai = ProtoField.bytes("vexacap.decoded.ai", "AI"),
}
cap.fields = cf

local f = {
    head = ProtoField.uint16("vexa.head", "Head", base.HEX),
    type = ProtoField.uint8("vexa.type", "Frame type", base.HEX, frame_types),
    number = ProtoField.uint8("vexa.number", "Frame number", base.DEC_HEX),
    block = ProtoField.uint8("vexa.block", "Block index"),
    heartbeat = ProtoField.uint16("vexa.heartbeat", "Heartbeat"),
    length = ProtoField.uint16("vexa.length", "Length"),
    payload = ProtoField.bytes("vexa.payload", "Payload"),
    crc = ProtoField.uint16("vexa.crc", "CRC", base.HEX),
    crc_computed = ProtoField.uint16("vexa.crc.computed", "CRC computed", base.HEX),
    crc_status = ProtoField.uint8("vexa.crc.status", "CRC status", base.DEC, crc_status),

    command = ProtoField.uint8("vexa.control.command", "Command", base.DEC, commands),
    mode = ProtoField.uint8("vexa.control.mode", "Mode", base.DEC, modes),

    ao_length = ProtoField.uint16("vexa.mgmt.ao_length", "AO length"),
    ai_length = ProtoField.uint16("vexa.mgmt.ai_length", "AI length"),
    entries = ProtoField.uint16("vexa.mgmt.entries", "Node entries"),
    blocks = ProtoField.uint16("vexa.mgmt.blocks", "Data replies announced"),
    node = ProtoField.none("vexa.node", "Node"),
    node_index = ProtoField.uint16("vexa.node.index", "Entry"),
    node_address = ProtoField.uint16("vexa.node.address", "Address"),
    node_type = ProtoField.uint16("vexa.node.type", "Type", base.HEX, node_types),
    node_status = ProtoField.uint16("vexa.node.status", "Status", base.HEX),

    data = ProtoField.bytes("vexa.data.block", "Block"),
    section = ProtoField.string("vexa.data.section", "Section"),
    partial = ProtoField.bytes("vexa.data.partial", "Part of a field"),

    rtc = ProtoField.uint64("vexa.eau.rtc_ms_conut", "rtc_ms_conut"),
    eau_p = ProtoField.int16("vexa.eau.active_power", "active_power"),
    eau_q = ProtoField.int16("vexa.eau.reactive_power", "reactive_power"),
    eau_f = ProtoField.uint16("vexa.eau.frequency", "frequency"),
    eau_vt = ProtoField.uint16("vexa.eau.transient_voltage", "transient_voltage"),
    eau_va = ProtoField.uint16("vexa.eau.effective_voltage_a", "effective_voltage_a"),
    eau_vb = ProtoField.uint16("vexa.eau.effective_voltage_b", "effective_voltage_b"),
    eau_vc = ProtoField.uint16("vexa.eau.effective_voltage_c", "effective_voltage_c"),
    eau_status = ProtoField.uint16("vexa.eau.status", "status", base.HEX),

    pcs = ProtoField.uint8("vexa.pcs", "PCS"),
    pcs_ps = ProtoField.int16("vexa.pcs.active_power_settings", "active_power_settings"),
    pcs_qs = ProtoField.int16("vexa.pcs.reactive_power_settings", "reactive_power_settings"),
    pcs_p = ProtoField.int16("vexa.pcs.active_power", "active_power"),
    pcs_q = ProtoField.int16("vexa.pcs.reactive_power", "reactive_power"),
    pcs_status = ProtoField.uint16("vexa.pcs.status", "status", base.HEX),
    pcs_maxc = ProtoField.uint8("vexa.pcs.max_chargable_power", "max_chargable_power"),
    pcs_maxd = ProtoField.uint8("vexa.pcs.max_dischargable_power", "max_dischargable_power"),
}
link.fields = f

local ex = {
    crc = ProtoExpert.new("vexa.crc.bad", "CRC error", expert.group.CHECKSUM, expert.severity.ERROR),
    heartbeat = ProtoExpert.new("vexa.heartbeat.repeated", "Heartbeat repeated", expert.group.SEQUENCE,
                                expert.severity.WARN),
    refused = ProtoExpert.new("vexa.refused", "Refused by the controller", expert.group.RESPONSE_CODE,
                              expert.severity.WARN),
    unsettled = ProtoExpert.new("vexa.unsettled", "Verdict unsettled", expert.group.COMMENTS_GROUP,
                                expert.severity.NOTE),
    dropped = ProtoExpert.new("vexa.dropped", "Frames dropped", expert.group.SEQUENCE, expert.severity.WARN),
    window = ProtoExpert.new("vexa.window", "Window boundary of a cut", expert.group.SEQUENCE, expert.severity.NOTE),
    layout = ProtoExpert.new("vexa.layout", "Block layout", expert.group.PROTOCOL, expert.severity.NOTE),
    short = ProtoExpert.new("vexa.short", "Short frame", expert.group.PROTOCOL, expert.severity.WARN),
}
link.experts = { ex.crc, ex.heartbeat, ex.refused, ex.unsettled, ex.dropped, ex.window, ex.layout, ex.short }

-- --- preferences -----------------------------------------------------------------

link.prefs.station = Pref.string("Station file", "",
    "The station file (XML) of the run: the nodes the controller knows and their AO / AI lengths")
link.prefs.test_step = Pref.bool("Test step on", false,
    "The run had the engine's test step on: the first CCU record answers at bus address 233")

-- --- CRC-16/MODBUS ---------------------------------------------------------------

local band, bxor, rshift = bit32.band, bit32.bxor, bit32.rshift
local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) == 1 then
            c = bxor(rshift(c, 1), 0xA001)
        else
            c = rshift(c, 1)
        end
    end
    crc_table[i] = c
end

local function crc16(tvb, len)
    local bytes = tvb:raw(0, len)
    local crc = 0xFFFF
    for i = 1, len do
        crc = bxor(rshift(crc, 8), crc_table[band(bxor(crc, bytes:byte(i)), 0xFF)])
    end
    return crc
end

-- --- the station: nodes the controller knows -------------------------------------

-- station = { eau = {[address] = {ao=, ai=}}, ccu = {...}, loaded = bool }
local station = { eau = {}, ccu = {}, loaded = false }

local function attr(attrs, name)
    local v = attrs:match("[%s]" .. name .. "%s*=%s*\"([^\"]*)\"") or attrs:match("[%s]" .. name .. "%s*=%s*'([^']*)'")
    if v then
        return tonumber((v:gsub("^%s+", ""):gsub("%s+$", "")))
    end
    return nil
end

local function clamp(v, max)
    if v == nil then return max end
    if v < 0 then return 0 end
    if v > max then return max end
    return v
end

local function load_station()
    station = { eau = {}, ccu = {}, loaded = false }
    local path = link.prefs.station
    if path == nil or path == "" then
        return
    end
    local file = io.open(path, "r")
    if not file then
        return
    end
    local text = file:read("*a")
    file:close()
    text = text:gsub("<!%-%-.-%-%->", "")
    local first_ccu = true
    for tag, attrs in text:gmatch("<(%a+)(%s[^>]*)>") do
        if tag == "eau" or tag == "ccu" then
            local address = attr(attrs, "address")
            if address then
                if tag == "eau" then
                    if not station.eau[address] then
                        station.eau[address] = { ao = clamp(attr(attrs, "aoLength"), EAU_AO),
                                                 ai = clamp(attr(attrs, "aiLength"), EAU_AI) }
                    end
                else
                    local rec = { ao = clamp(attr(attrs, "aoLength"), CCU_AO), ai = clamp(attr(attrs, "aiLength"), CCU_AI) }
                    if first_ccu and link.prefs.test_step then
                        address = TEST_STEP_ADDRESS
                    end
                    first_ccu = false
                    if not station.ccu[address] then
                        station.ccu[address] = rec
                    end
                end
            end
        end
    end
    station.loaded = true
end

-- The record the controller has for a node-table entry, or nil (skipped).
local function known(entry)
    if entry.address == ADDRESS_EMPTY then return nil end
    if entry.type == TYPE_EAU then
        if not station.loaded then return { ao = EAU_AO, ai = EAU_AI } end
        return station.eau[entry.address]
    elseif entry.type == TYPE_CCU then
        if not station.loaded then return { ao = CCU_AO, ai = CCU_AI } end
        return station.ccu[entry.address]
    end
    return nil
end

-- --- link state across the capture -------------------------------------------------
--
-- What the controller knew before each frame: the node table and the AO / AI
-- lengths of the last accepted management reply, the heartbeat of the last
-- accepted reply. Worked out on the first pass, in frame order, and kept per
-- frame for later passes.

local running
local per_frame

local function reset_state()
    running = {
        nodes = {},           -- node table: { {address=, type=, status=}, ... } (128 entries)
        ao = 0, ai = 0,       -- announced by the last accepted management reply
        other_heart = 0,      -- heartbeat of the last accepted reply
        last_request_heart = nil,
        next_seq = nil,
    }
    for i = 1, NODE_TABLE_MAX do
        running.nodes[i] = { address = ADDRESS_EMPTY, type = ADDRESS_EMPTY, status = ADDRESS_EMPTY }
    end
    per_frame = {}
end

function link.init()
    load_station()
    reset_state()
end

reset_state()

-- The fields of each section: offset, size, field, label, PCS.
local field_map = {
    eau_ao = { { 0, 8, "rtc", "rtc_ms_conut" } },
    eau_ai = { { 0, 2, "eau_p", "active_power" }, { 2, 2, "eau_q", "reactive_power" },
               { 4, 2, "eau_f", "frequency" }, { 6, 2, "eau_vt", "transient_voltage" },
               { 8, 2, "eau_va", "effective_voltage_a" }, { 10, 2, "eau_vb", "effective_voltage_b" },
               { 12, 2, "eau_vc", "effective_voltage_c" }, { 14, 2, "eau_status", "status" } },
    ccu_ao = {}, ccu_ai = {},
}
for p = 0, 3 do
    table.insert(field_map.ccu_ao, { 4 * p, 2, "pcs_ps", "active_power_settings", p })
    table.insert(field_map.ccu_ao, { 4 * p + 2, 2, "pcs_qs", "reactive_power_settings", p })
    table.insert(field_map.ccu_ai, { 8 * p, 2, "pcs_p", "active_power", p })
    table.insert(field_map.ccu_ai, { 8 * p + 2, 2, "pcs_q", "reactive_power", p })
    table.insert(field_map.ccu_ai, { 8 * p + 4, 2, "pcs_status", "status", p })
    table.insert(field_map.ccu_ai, { 8 * p + 6, 1, "pcs_maxc", "max_chargable_power", p })
    table.insert(field_map.ccu_ai, { 8 * p + 7, 1, "pcs_maxd", "max_dischargable_power", p })
end

-- Layouts of a node table, worked out once per table (and announced AO).
--   out: the request blocks, a node's AO bytes never straddling two of them
--   inn: the reply area, AO readback from 0, AI from the announced AO length
-- Kept with the node table they come from.
local function layouts(st)
    st.nodes.layouts = st.nodes.layouts or {}
    if st.nodes.layouts[st.ao] then return st.nodes.layouts[st.ao] end
    local out, inn = { last = 0, used = { [0] = 0 } }, {}
    local block, used = 0, 0
    local ao_pos, ai_pos = 0, 0
    for i = 1, NODE_TABLE_MAX do
        local e = st.nodes[i]
        local rec = known(e)
        if rec then
            local kind = e.type == TYPE_EAU and "eau" or "ccu"
            if used + rec.ao > BLOCK_LENGTH then
                block = block + 1
                used = 0
            end
            table.insert(out, { entry = e, kind = kind, block = block, offset = used, len = rec.ao })
            used = used + rec.ao
            out.used[block] = used
            table.insert(inn, { entry = e, kind = kind, ao_at = ao_pos, ao_len = rec.ao,
                                ai_at = st.ao + ai_pos, ai_len = rec.ai })
            ao_pos = ao_pos + rec.ao
            ai_pos = ai_pos + rec.ai
        end
    end
    out.last = block
    st.nodes.layouts[st.ao] = { out = out, inn = inn }
    return st.nodes.layouts[st.ao]
end

-- --- decoding helpers ---------------------------------------------------------------------

-- Adds the fields of one node section whose bytes [0, len) sit at area
-- position `at`; the frame's payload covers area positions [lo, lo + 1014).
local function add_section(tree, tvb, map, at, len, lo, title, entry)
    local hi = lo + BLOCK_LENGTH
    if len <= 0 or at + len <= lo or at >= hi then
        return false
    end
    local first = math.max(at, lo)
    local last = math.min(at + len, hi)
    local node_tree = tree:add(f.node, tvb(PAYLOAD_OFFSET + first - lo, last - first))
    node_tree:set_text(string.format("Node %d (%s), %s", entry.address, node_types[entry.type] or "?", title))
    node_tree:add(f.node_address, entry.address):set_generated()
    node_tree:add(f.section, title):set_generated()
    local pcs_trees = {}
    for _, fd in ipairs(map) do
        local off, size, name, label, pcs = fd[1], fd[2], fd[3], fd[4], fd[5]
        if off < len then
            local travels = math.min(size, len - off)
            local s, e = at + off, at + off + travels
            if e > lo and s < hi then
                local parent = node_tree
                if pcs ~= nil then
                    if not pcs_trees[pcs] then
                        pcs_trees[pcs] = node_tree:add(f.pcs, pcs)
                        pcs_trees[pcs]:set_text("PCS " .. pcs)
                    end
                    parent = pcs_trees[pcs]
                end
                local cs, ce = math.max(s, lo), math.min(e, hi)
                local range = tvb(PAYLOAD_OFFSET + cs - lo, ce - cs)
                if cs == s and ce == e and travels == size then
                    parent:add(f[name], range)
                else
                    local item = parent:add(f.partial, range)
                    local why
                    if travels < size then
                        why = string.format("leading %d of %d bytes", travels, size)
                    elseif s < lo then
                        why = "continued from the previous block"
                    else
                        why = "continues in the next block"
                    end
                    item:set_text(string.format("%s: %s (%s)", label, tostring(range:bytes()), why))
                end
            end
        end
    end
    return true
end

local function add_crc(tree, tvb, pinfo, len)
    if len < FRAME_LENGTH then
        return true
    end
    local stored = tvb(CRC_OFFSET, 2):le_uint()
    local computed = crc16(tvb, CRC_OFFSET)
    local item = tree:add_le(f.crc, tvb(CRC_OFFSET, 2))
    item:append_text(" (low byte first)")
    tree:add(f.crc_computed, computed):set_generated()
    local good = stored == computed
    tree:add(f.crc_status, good and 1 or 0):set_generated()
    if not good then
        item:add_proto_expert_info(ex.crc, string.format("CRC error: 0x%04x stored, 0x%04x computed", stored, computed))
    end
    return good
end

local function dissect_management_reply(tree, tvb, st_after)
    local L = tvb(6, 2):uint()
    local ao = tvb(8, 2):uint()
    local ai = tvb(10, 2):uint()
    tree:add(f.ao_length, tvb(8, 2))
    tree:add(f.ai_length, tvb(10, 2))
    tree:add(f.blocks, math.floor((ao + ai) / BLOCK_LENGTH) + 1):set_generated()
    local n = L >= 2 and math.floor((L - 2) / NODE_ENTRY_SIZE) or 0
    local fit = math.floor((CRC_OFFSET - 12) / NODE_ENTRY_SIZE)
    tree:add(f.entries, n):set_generated()
    local shown = math.min(n, fit)
    for k = 0, shown - 1 do
        local at = 12 + NODE_ENTRY_SIZE * k
        local address = tvb(at, 2):uint()
        local ntype = tvb(at + 2, 2):uint()
        local status = tvb(at + 4, 2):uint()
        local node = tree:add(f.node, tvb(at, NODE_ENTRY_SIZE))
        node:set_text(string.format("Node entry %d: address %d, %s, status 0x%04x", k, address,
                                    node_types[ntype] or string.format("type 0x%04x", ntype), status))
        node:add(f.node_index, k):set_generated()
        node:add(f.node_address, tvb(at, 2))
        node:add(f.node_type, tvb(at + 2, 2))
        node:add(f.node_status, tvb(at + 4, 2))
    end
    return n, ao, ai
end

-- Applies an accepted management reply to the running state: the node
-- table is replaced whole, as the controller replaces it.
local function take_management(tvb, n)
    local nodes = {}
    local listed = math.min(n, NODE_TABLE_MAX, math.floor((CRC_OFFSET - 12) / NODE_ENTRY_SIZE))
    for k = 0, NODE_TABLE_MAX - 1 do
        if k < listed then
            local at = 12 + NODE_ENTRY_SIZE * k
            nodes[k + 1] = { address = tvb(at, 2):uint(), type = tvb(at + 2, 2):uint(), status = tvb(at + 4, 2):uint() }
        else
            nodes[k + 1] = { address = ADDRESS_EMPTY, type = ADDRESS_EMPTY, status = ADDRESS_EMPTY }
        end
    end
    running.nodes = nodes
    running.ao = tvb(8, 2):uint()
    running.ai = tvb(10, 2):uint()
end

local function dissect_data(tree, tvb, pinfo, st, to_peer)
    local number = tvb(3, 1):uint()
    local length = tvb(6, 2):uint()
    local lay = layouts(st)
    local index
    if to_peer then
        index = number == 0xFF and lay.out.last or number
        local used = math.min(length, BLOCK_LENGTH)
        if used > 0 then
            tree:add(f.data, tvb(PAYLOAD_OFFSET, used))
        end
        tree:add(f.block, index):set_generated()
        local expect = lay.out.used[index] or 0
        local body = tree
        for _, n in ipairs(lay.out) do
            if n.block == index then
                local map = n.kind == "eau" and field_map.eau_ao or field_map.ccu_ao
                add_section(body, tvb, map, n.offset, n.len, 0, "AO", n.entry)
            end
        end
        if expect ~= length then
            tree:add_proto_expert_info(ex.layout, string.format(
                "The known nodes fill %d bytes of block %d, the frame carries %d: check the station file preference",
                expect, index, length))
        end
    else
        local last = math.floor((st.ao + st.ai) / BLOCK_LENGTH)
        index = number == 0xFF and last or number
        tree:add(f.data, tvb(PAYLOAD_OFFSET, BLOCK_LENGTH))
        tree:add(f.block, index):set_generated()
        local lo = index * BLOCK_LENGTH
        for _, n in ipairs(lay.inn) do
            local ao_map = n.kind == "eau" and field_map.eau_ao or field_map.ccu_ao
            local ai_map = n.kind == "eau" and field_map.eau_ai or field_map.ccu_ai
            add_section(tree, tvb, ao_map, n.ao_at, n.ao_len, lo, "AO readback", n.entry)
            add_section(tree, tvb, ai_map, n.ai_at, n.ai_len, lo, "AI", n.entry)
        end
    end
    return index
end

-- --- the dissector ------------------------------------------------------------------------

local function dissect_frame(tvb, pinfo, root, meta)
    local len = tvb:len()
    local tree = root:add(link, tvb())
    if len < PAYLOAD_OFFSET then
        tree:add_proto_expert_info(ex.short, string.format("Only %d bytes: no frame header", len))
        pinfo.cols.info:set(string.format("%s %d bytes", meta.to_peer and "Request" or "Reply", len))
        return
    end
    if len < FRAME_LENGTH then
        tree:add_proto_expert_info(ex.short, string.format("Only %d of %d bytes", len, FRAME_LENGTH))
    end

    if not pinfo.visited then
        per_frame[pinfo.number] = { nodes = running.nodes, ao = running.ao, ai = running.ai,
                                    other_heart = running.other_heart,
                                    last_request_heart = running.last_request_heart }
    end
    local st = per_frame[pinfo.number] or { nodes = running.nodes, ao = running.ao, ai = running.ai,
                                            other_heart = running.other_heart }

    local ftype = tvb(2, 1):uint()
    local number = tvb(3, 1):uint()
    local heart = tvb(4, 2):uint()
    tree:add(f.head, tvb(0, 2))
    tree:add(f.type, tvb(2, 1))
    tree:add(f.number, tvb(3, 1))
    local hb = tree:add(f.heartbeat, tvb(4, 2))
    local length
    if ftype == 0x81 then
        length = tvb(6, 2):le_uint()
        tree:add_le(f.length, tvb(6, 2)):append_text(" (control reply: low byte first)")
    else
        length = tvb(6, 2):uint()
        tree:add(f.length, tvb(6, 2))
    end

    if meta.to_peer then
        if st.last_request_heart ~= nil and heart == st.last_request_heart then
            hb:add_proto_expert_info(ex.heartbeat, "Heartbeat repeats the previous request's")
        end
    elseif heart == st.other_heart and ftype >= 0x81 and ftype <= 0x83 then
        hb:add_proto_expert_info(ex.heartbeat, string.format(
            "Heartbeat %d repeats that of the last accepted reply", heart))
    end

    local payload_len = math.min(len, CRC_OFFSET) - PAYLOAD_OFFSET
    local body = tree
    local info = frame_types[ftype] or string.format("Frame type 0x%02x", ftype)
    if tvb:raw(0, len) == string.rep("\0", len) then
        info = "All zero (nothing answered the read)"
    elseif meta.to_peer ~= (ftype < 0x80) then
        info = string.format("%s with type 0x%02x%s", meta.to_peer and "Request" or "Reply", ftype,
                             frame_types[ftype] and (" (" .. frame_types[ftype] .. ")") or "")
    end
    local extra = ""
    local mgmt_entries
    if payload_len > 0 then
        if ftype == 0x01 then
            body:add(f.command, tvb(8, 1))
            extra = " " .. (commands[tvb(8, 1):uint()] or string.format("command %d", tvb(8, 1):uint()))
        elseif ftype == 0x81 then
            local m = tvb(8, 1):uint()
            body:add(f.mode, tvb(8, 1)):append_text(m > 2 and " (OtherRetain)" or "")
            extra = " mode " .. (modes[m > 2 and 3 or m])
        elseif ftype == 0x82 and len >= FRAME_LENGTH then
            local n, ao, ai = dissect_management_reply(body, tvb, st)
            mgmt_entries = n
            extra = string.format(" %d nodes, AO %d, AI %d", n, ao, ai)
        elseif (ftype == 0x03 or ftype == 0x83) and len >= FRAME_LENGTH then
            local index = dissect_data(body, tvb, pinfo, st, meta.to_peer)
            extra = string.format(" block %d%s", index, number == 0xFF and " (last)" or "")
        elseif ftype ~= 0x02 then
            body:add(f.payload, tvb(PAYLOAD_OFFSET, payload_len))
        end
    end
    local crc_good = add_crc(tree, tvb, pinfo, len)

    local verdict = meta.verdict
    if verdict == V_REFUSED then
        local item = tree:add(cf.refused, meta.check)
        item:set_generated()
        item:add_proto_expert_info(ex.refused, "Refused by the controller: " .. (checks[meta.check] or "?") .. " check")
        extra = extra .. " [refused: " .. (checks[meta.check] or "?") .. "]"
    elseif verdict == V_UNSETTLED and not meta.to_peer then
        tree:add_proto_expert_info(ex.unsettled, "The controller's counters did not tell this reply's verdict")
        extra = extra .. " [unsettled]"
    end
    pinfo.cols.info:set(string.format("cycle %s  %s%s  hb %d", tostring(meta.cycle), info, extra, heart))

    -- First pass: what this frame changes for the frames after it.
    if not pinfo.visited then
        if meta.to_peer then
            running.last_request_heart = heart
        elseif verdict == V_ACCEPTED then
            running.other_heart = heart
            if ftype == 0x82 and mgmt_entries then
                take_management(tvb, mgmt_entries)
            end
        end
    end
end

local current_meta -- the capture header of the packet being dissected
local link_handle

function cap.dissector(tvb, pinfo, root)
    pinfo.cols.protocol:set("VEXA")
    local len = tvb:len()
    if len < CAP_HEADER_SIZE then
        root:add(cap, tvb()):add_proto_expert_info(ex.short, "Shorter than the capture header")
        return
    end
    local hlen = tvb(1, 1):uint()
    if hlen < CAP_HEADER_SIZE or hlen > len then
        hlen = CAP_HEADER_SIZE
    end
    local t = root:add(cap, tvb(0, hlen))
    t:add(cf.version, tvb(0, 1))
    t:add(cf.hdrlen, tvb(1, 1))
    t:add(cf.direction, tvb(2, 1))
    t:add(cf.exchange, tvb(3, 1))
    t:add(cf.verdict, tvb(4, 1))
    t:add(cf.check, tvb(5, 1))
    local flags = t:add(cf.flags, tvb(6, 1))
    flags:add(cf.failed, tvb(6, 1))
    flags:add(cf.short, tvb(6, 1))
    flags:add(cf.window, tvb(6, 1))
    t:add(cf.cycle, tvb(8, 8))
    local seq_item = t:add(cf.seq, tvb(16, 4))

    local meta = {
        to_peer = tvb(2, 1):uint() == DIR_TO_PEER,
        exchange = tvb(3, 1):uint(),
        verdict = tvb(4, 1):uint(),
        check = tvb(5, 1):uint(),
        cycle = tvb(8, 8):uint64(),
        seq = tvb(16, 4):uint(),
    }
    if tvb(2, 1):uint() == DIR_PROVENANCE then
        -- No frame and no sequence number of its own: where the capture came from.
        pinfo.cols.src:set("controller")
        pinfo.cols.dst:set("capture")
        t:append_text(", where the capture came from")
        local d = tvb(hlen)
        local dl = d:len()
        if dl < 36 then
            t:add_proto_expert_info(ex.short, "Provenance shorter than its head")
            return
        end
        t:add(cf.prov_format, d(0, 1))
        t:add(cf.prov_test_step, d(1, 1))
        t:add(cf.prov_nodes, d(2, 2))
        t:add(cf.prov_sha256, d(4, 32))
        local n = d(2, 2):uint()
        if n > 128 then n = 128 end
        local at = 36
        for _ = 1, n do
            if at + 4 > dl then break end
            t:add(cf.prov_node, d(at, 2)):add(cf.prov_node_type, d(at + 2, 2))
            at = at + 4
        end
        local texts = {}
        while at + 2 <= dl do
            local len = d(at + 1, 1):uint()
            if at + 2 + len > dl then
                t:add_proto_expert_info(ex.short, "Provenance cut short")
                break
            end
            local name = prov_texts[d(at, 1):uint()]
            if name and len > 0 then
                t:add(cf[name], d(at + 2, len))
                texts[name] = d(at + 2, len):string()
            end
            at = at + 2 + len
        end
        pinfo.cols.info:set(string.format("Capture of %s, %d nodes, test step %s, %s %s (commit %s)",
                                          texts.prov_station or "?", d(2, 2):uint(),
                                          band(d(1, 1):uint(), 1) ~= 0 and "on" or "off",
                                          texts.prov_program or "?", texts.prov_version or "?",
                                          texts.prov_commit or "?"))
        return
    end
    if tvb(2, 1):uint() == DIR_DECODED then
        -- No frame: the values the engine decoded, the last frame's sequence number.
        pinfo.cols.src:set("controller")
        pinfo.cols.dst:set("decoded")
        t:append_text(string.format(", decoded values, cycle %s", tostring(meta.cycle)))
        local d = tvb(hlen)
        local dl = d:len()
        if dl < 12 then
            t:add_proto_expert_info(ex.short, "Decoded values shorter than their head")
            return
        end
        local v = t:add(cf.dec_format, d(0, 1))
        local fl = t:add(cf.dec_flags, d(1, 1))
        fl:add(cf.dec_key, d(1, 1))
        fl:add(cf.dec_last, d(1, 1))
        t:add(cf.dec_part, d(2, 1))
        t:add(cf.dec_count, d(3, 1))
        t:add(cf.dec_digest, d(4, 8))
        local n = d(3, 1):uint()
        for k = 0, n - 1 do
            local at = 12 + k * 57
            if at + 57 > dl then
                t:add_proto_expert_info(ex.short, "Decoded values cut short")
                break
            end
            local st = t:add(cf.dec_slot, d(at, 1))
            st:add(cf.dec_address, d(at + 1, 2))
            st:add(cf.dec_type, d(at + 3, 2))
            st:add(cf.dec_status, d(at + 5, 2))
            st:add(cf.dec_record, d(at + 7, 2))
            st:add(cf.dec_ao, d(at + 9, 16))
            st:add(cf.dec_ai, d(at + 25, 32))
            st:append_text(string.format(", address 0x%04x", d(at + 1, 2):uint()))
        end
        pinfo.cols.info:set(string.format("Decoded values, cycle %s, part %d, %d node slots%s", tostring(meta.cycle),
                                          d(2, 1):uint(), n, band(d(1, 1):uint(), 1) ~= 0 and ", key" or ""))
        return
    end
    local gap = 0
    if not pinfo.visited then
        if running.next_seq ~= nil and meta.seq > running.next_seq then
            gap = meta.seq - running.next_seq
        end
        running.next_seq = meta.seq + 1
        per_frame["gap" .. pinfo.number] = gap
    else
        gap = per_frame["gap" .. pinfo.number] or 0
    end
    -- A cut that keeps several stretches of a capture marks the first frame
    -- of each after the first: the jump in sequence numbers there is the
    -- frames the cut left out, not frames the capture lost.
    if gap > 0 and band(tvb(6, 1):uint(), 0x04) ~= 0 then
        local item = t:add(cf.left_out, gap)
        item:set_generated()
        item:add_proto_expert_info(ex.window, string.format(
            "Window boundary: a new window of the cut begins, %d frames left out before this one", gap))
    elseif gap > 0 then
        local item = t:add(cf.dropped, gap)
        item:set_generated()
        item:add_proto_expert_info(ex.dropped, string.format("%d frames dropped by the capture before this one", gap))
    end
    if meta.to_peer then
        pinfo.cols.src:set("controller")
        pinfo.cols.dst:set("co-processor")
    else
        pinfo.cols.src:set("co-processor")
        pinfo.cols.dst:set("controller")
    end
    t:append_text(string.format(", %s, cycle %s, %s%s", meta.to_peer and "request" or "reply", tostring(meta.cycle),
                                verdicts[meta.verdict] or "?",
                                meta.verdict == V_REFUSED and (" by " .. (checks[meta.check] or "?")) or ""))
    if len > hlen then
        current_meta = meta
        link_handle:call(tvb(hlen):tvb(), pinfo, root)
        current_meta = nil
    end
end

-- The frame after the capture header; on its own (no header: called from
-- elsewhere) it is taken as a request with no verdict.
function link.dissector(tvb, pinfo, root)
    dissect_frame(tvb, pinfo, root, current_meta or
        { to_peer = true, exchange = 255, verdict = V_SENT, check = 255, cycle = 0, seq = 0 })
end
link_handle = Dissector.get("vexa")

DissectorTable.get("wtap_encap"):add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, cap)
