-- Wireshark dissector for the Brenvo board (USB 04d8:0011): its packets on
-- bulk endpoint 1, in captures of link type 220 (Brenvo's own, or usbmon's).
--
--   OUT [0, a, b]   addition; the board answers one byte, (a + b) mod 256
--   OUT [1, state]  LED: 0 off, 1 red, 2 green
--   IN  [sum]       the answer to the last addition
--
-- Installed into Wireshark's global folder for Lua plugins; for one run:
-- tshark -X lua_script:brenvo.lua -r FILE

local brenvo = Proto("brenvo", "Brenvo board")

local COMMAND_ADD = 0
local COMMAND_LED = 1
local commands = { [COMMAND_ADD] = "Addition", [COMMAND_LED] = "LED" }
local leds = { [0] = "off", [1] = "red", [2] = "green" }

local f = {
    command = ProtoField.uint8("brenvo.command", "Command", base.DEC, commands),
    led = ProtoField.uint8("brenvo.led", "LED state", base.DEC, leds),
    a = ProtoField.uint8("brenvo.a", "First operand", base.DEC),
    b = ProtoField.uint8("brenvo.b", "Second operand", base.DEC),
    sum = ProtoField.uint8("brenvo.sum", "Sum", base.DEC),
    request_in = ProtoField.framenum("brenvo.request_in", "Request in", base.NONE, frametype.REQUEST),
    response_in = ProtoField.framenum("brenvo.response_in", "Response in", base.NONE, frametype.RESPONSE),
    time = ProtoField.relative_time("brenvo.time", "Response time"),
}
brenvo.fields = { f.command, f.led, f.a, f.b, f.sum, f.request_in, f.response_in, f.time }

local e = {
    length = ProtoExpert.new("brenvo.length", "Wrong length for the command",
                             expert.group.MALFORMED, expert.severity.WARN),
    command = ProtoExpert.new("brenvo.command.unknown", "Unknown command byte",
                              expert.group.MALFORMED, expert.severity.WARN),
    led = ProtoExpert.new("brenvo.led.unknown", "Unknown LED state",
                          expert.group.MALFORMED, expert.severity.WARN),
    answer = ProtoExpert.new("brenvo.sum.length", "An answer is one byte",
                             expert.group.MALFORMED, expert.severity.WARN),
    unasked = ProtoExpert.new("brenvo.sum.unasked", "Answer to no addition in the capture",
                              expert.group.SEQUENCE, expert.severity.NOTE),
}
brenvo.experts = { e.length, e.command, e.led, e.answer, e.unasked }

-- The USB dissector names the ends "host" and "BUS.DEVICE.ENDPOINT", on
-- every pass (field values are not there on a first pass without a tree).
local function fromHost(pinfo)
    return tostring(pinfo.src) == "host"
end

local function deviceKey(pinfo)
    local far = fromHost(pinfo) and tostring(pinfo.dst) or tostring(pinfo.src)
    return far:match("^(%d+%.%d+)") or far
end

-- Each device's addition still unanswered, and the links between requests and
-- answers by frame number, learnt on the first pass in frame order. They
-- outlive init, which also runs between tshark's two passes; a first pass that
-- goes back to an earlier frame is a new file, and starts them again.
local pending = {}
local requests = {}   -- answer frame -> { frame, time }
local answers = {}    -- request frame -> answer frame
local lastFirstPassFrame = 0

local function learnt(pinfo)
    if not pinfo.visited then
        if pinfo.number <= lastFirstPassFrame then
            pending, requests, answers = {}, {}, {}
        end
        lastFirstPassFrame = pinfo.number
    end
end

local function elapsed(seconds)
    local whole = math.floor(seconds)
    return NSTime.new(whole, math.floor((seconds - whole) * 1e9 + 0.5))
end

-- Warns of a command of another length than its own; true if it was.
local function wrongLength(tvb, pinfo, tree, length, name, phrase)
    if tvb:len() == length then
        return false
    end
    tree:add_proto_expert_info(e.length, phrase .. " is " .. length .. " bytes, not " .. tvb:len())
    pinfo.cols.info:set(name .. " (malformed)")
    return true
end

local function dissectOut(tvb, pinfo, tree)
    local code = tvb(0, 1):uint()
    tree:add(f.command, tvb(0, 1))
    if code == COMMAND_ADD then
        if wrongLength(tvb, pinfo, tree, 3, "Addition", "An addition") then
            return
        end
        local a, b = tvb(1, 1):uint(), tvb(2, 1):uint()
        tree:add(f.a, tvb(1, 1))
        tree:add(f.b, tvb(2, 1))
        pinfo.cols.info:set(string.format("Addition %d + %d", a, b))
        if not pinfo.visited then
            pending[deviceKey(pinfo)] = { frame = pinfo.number, time = pinfo.abs_ts }
        end
        if answers[pinfo.number] then
            tree:add(f.response_in, answers[pinfo.number]):set_generated()
        end
    elseif code == COMMAND_LED then
        if wrongLength(tvb, pinfo, tree, 2, "LED", "A LED command") then
            return
        end
        local state = tvb(1, 1):uint()
        local item = tree:add(f.led, tvb(1, 1))
        if leds[state] then
            pinfo.cols.info:set("LED " .. leds[state])
        else
            item:add_proto_expert_info(e.led, "LED state " .. state .. " is none of off, red, green")
            pinfo.cols.info:set("LED (unknown state " .. state .. ")")
        end
    else
        tree:add_proto_expert_info(e.command, string.format("Command byte 0x%02x is neither addition nor LED", code))
        pinfo.cols.info:set(string.format("Unknown command 0x%02x", code))
    end
end

local function dissectIn(tvb, pinfo, tree)
    if tvb:len() ~= 1 then
        tree:add_proto_expert_info(e.answer, "An answer is 1 byte, not " .. tvb:len())
        pinfo.cols.info:set("Answer (malformed)")
        return
    end
    tree:add(f.sum, tvb(0, 1))
    pinfo.cols.info:set("Sum " .. tvb(0, 1):uint())
    if not pinfo.visited then
        local key = deviceKey(pinfo)
        local request = pending[key]
        if request then
            requests[pinfo.number] = { frame = request.frame, time = elapsed(pinfo.abs_ts - request.time) }
            answers[request.frame] = pinfo.number
            pending[key] = nil
        end
    end
    local request = requests[pinfo.number]
    if request then
        tree:add(f.request_in, request.frame):set_generated()
        tree:add(f.time, request.time):set_generated()
    else
        tree:add_proto_expert_info(e.unasked)
    end
end

function brenvo.dissector(tvb, pinfo, root)
    -- Submits of reads and completions of writes carry no data.
    if tvb:len() == 0 then
        return 0
    end
    learnt(pinfo)
    pinfo.cols.protocol:set("BRENVO")
    local tree = root:add(brenvo, tvb())
    if fromHost(pinfo) then
        dissectOut(tvb, pinfo, tree)
    else
        dissectIn(tvb, pinfo, tree)
    end
    return tvb:len()
end

local bulk = DissectorTable.get("usb.bulk")
bulk:add(0xff, brenvo)     -- the board's vendor-specific interface
bulk:add(0xffff, brenvo)   -- class unknown: a capture without descriptors
-- Boards built with interrupt endpoints carry the same packets; only where
-- the descriptors say so, since a hub's status changes, of unknown class in a
-- capture begun after the hub was enumerated, are interrupt transfers too.
DissectorTable.get("usb.interrupt"):add(0xff, brenvo)
DissectorTable.get("usb.product"):add(0x04d80011, brenvo)
