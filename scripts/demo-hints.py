#!/usr/bin/env python3
"""The demo's hints, one table for every device type: the command to paste
and what the sim GPIO trace (<root>/gpio-trace.jsonl) or the serial port
(<root>/serial.log) shows then.

  demo-hints.py known TYPE    prints the type's name; status 1 when unknown
  demo-hints.py types         lists the known types and what each does here
  demo-hints.py print ...     prints the hints for the running demo
  demo-hints.py check ...     runs each printed command of the type, exactly
                              as printed, against the running demo and waits
                              (up to two minutes) for what its hint promises;
                              a command the hint says to hold is pasted again
                              every 200 ms until its moves have come, then
                              let go; one line per hint, the exit status is
                              the number that failed

A trace expectation is a list of writes (operation, pin, value) that must
appear in this order after the command (other writes may come between);
a value "down" or "up" is a write below or above the pin's last value
before the command. A serial expectation is a list of frames in order.
Only the Python standard library and paho-mqtt are used.
"""
import argparse
import contextlib
import io
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

PW, SO, DI = "pwmWrite", "softPwmWrite", "digitalWrite"
TURRET_TYPES = ("0202", "0203", "0204")  # they report their turret angle


def drive(mode, val, kind=0, message_type=3):
    return {"head": {"message_type": message_type},
            "body": {"pwm_ctrl": {"type": kind, "mode": mode, "val": val}, "pin_setctrl": {}}}


def pin(number, val=1):
    return {"head": {"message_type": 4}, "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": number, "val": val}}}


FORWARD = drive(1, 150)
LEFT = drive(3, 100)
WHEEL = drive(1, 150, message_type=6)


def hint(label, message, text, expect, stop=(), serial=False, repeat=None, holds=()):
    """repeat: the command is meant to be held, as the phone repeats it while
    its button is down; the check pastes it again every `repeat` seconds
    until the expected writes have come, then lets go and waits for the stop.
    holds: how long what the text names lasts, each (op, pin, value, least
    ms, most ms[, since]): from the first write of that value after the
    command (or from the last write `since`, an (op, pin, value), before
    it: what starts it) to the pin's next write of another value (most
    None: no bound)."""
    return {"label": label, "message": message, "text": text, "expect": list(expect), "stop": list(stop),
            "serial": serial, "repeat": repeat, "holds": list(holds)}


# What the watchdog's stop writes, by the pins each type drives.
STOP_75 = [(PW, 21, 75), (PW, 2, 75)]
STOP_HEAD = [(DI, 5, 0), (DI, 7, 0)]  # the heads' servos hold; their switched pins go low
RELAY_CLOSES = ["00 02 FF", "00 01 FF", "00 03 FF", "00 04 FF"]
ARM_STOP = ["$TZ!", "$DST!"]


# Pin 6, a lamp: it moves nothing, so it is no sign of life and no stop
# follows it; it stays lit until a pin-6 command with val 0, or the
# watchdog's stop after the next command that moves.
LAMP = hint("pin 6", pin(6), "pin 6 (a lamp) goes high and stays: a lamp moves nothing, so it keeps no "
            "vehicle going and no watchdog stop follows it (the stop after the next drive sets it low)",
            [(DI, 6, 1)])


def car_pwm(fwd, left, stop=STOP_75, stop_text="75 on pins 21 and 2", pin6_row=None):
    return [
        hint("forward", FORWARD, "%s; half a second after the last command the watchdog stops it: %s"
             % (fwd[0], stop_text), fwd[1], stop),
        hint("left", LEFT, left[0] + ", then the same stop", left[1], stop),
        pin6_row or LAMP,
    ]


# The recoil drives back for 150 ms on the controller's clock from the
# press that switches channel 27 off. Held from that write to the 75 after
# the backward drive: a ms short at most (the trace's whole milliseconds),
# longer by as much as the pass that ends it comes late on a busy machine;
# its first backward write may come late too, so the hold is not counted
# from there.
RECOIL_HOLD_MS = (145, 400, (SO, 27, 0))


def fire_with_recoil(duty, back, moves, held):
    """0202 and 0203: a burst, then the recoil through the tracks."""
    return hint("fire", pin(27), "channel 27 goes to %d; held (paste it every 200 ms: the phone repeats it "
                "while the button is down) it fires for 1 s, and the first press after that switches channel "
                "27 off and starts the recoil: the tracks drive back (%s) for about 150 ms, rewritten "
                "every half millisecond, then 75; for 5 s after the firing's end presses fire nothing"
                % (duty, back), [(SO, 27, duty), (SO, 27, 0)] + moves, repeat=0.2,
                holds=[held + RECOIL_HOLD_MS])


# 0204's lamp: lit from start-up and by every command, dark 20 s after the
# last one; the watchdog's stop leaves it alone.
LAMP_0204 = hint("pin 6", pin(6), "pin 6 goes high (it is lit from start-up and by each command, a lamp "
                 "command too, though that keeps nothing going); it goes dark 20 s after the last command",
                 [(DI, 6, 1)], holds=[(DI, 6, 1, 19500, 22500)])


def tank(fwd, left, fire=None, pin6_row=None):
    rows = car_pwm(fwd, left, pin6_row=pin6_row)
    if fire:
        rows.append(fire)
    return rows


def head(name):
    # A command moves the goal 10 degrees; the servo follows at its own speed
    # and acceleration, one pass every 10 ms. The watchdog's stop half a
    # second after the last command holds it wherever it is then: a single
    # command on a slow head (the tilt of 0404 to 0406 needs 0.7 s for 10
    # degrees), or on a busy machine where the passes come late, ends short
    # of the goal. Held (repeated) the command keeps the head going.
    held = ("; paste it again and again (the phone repeats it every 200 ms while the button is held) "
            "and it goes on, up to its limit; half a second after the last command the watchdog's stop "
            "holds it where it is, short of the goal if still on the way: only the %s's switched pins go "
            "low (5 and 7 among them), the servos keep their place" % name)
    return [
        hint("forward", FORWARD, "the %s's tilt servo on pin 21 steps down, one count (about 2.6 degrees) at "
             "a time, toward a goal 10 degrees lower per command%s" % (name, held),
             [(PW, 21, "down"), (PW, 21, "down")], STOP_HEAD, repeat=0.2),
        hint("left", LEFT, "the pan servo on pin 2 steps up the same way, toward a goal 10 degrees further "
             "per command, and holds after the last",
             [(PW, 2, "up"), (PW, 2, "up")], STOP_HEAD, repeat=0.2),
    ]


TYPES = {
    "0101": ("Large racer", "drives: speed on pin 21, steering on pin 2",
             car_pwm(("pin 21 goes to 61 (75 is neutral)", [(PW, 21, 61)]),
                     ("the steering on pin 2 goes to 100", [(PW, 2, 100)]))),
    "0102": ("Small racer", "drives: pin 26 enables, speed on pin 21, steering on pin 2; a steering wheel",
             car_pwm(("pin 26 goes high and pin 21 to 200", [(DI, 26, 1), (PW, 21, 200)]),
                     ("the steering on pin 2 goes to 100", [(PW, 2, 100)]),
                     stop=[(PW, 21, 0), (PW, 2, 75), (DI, 26, 0)], stop_text="0 on pin 21, 75 on pin 2, pin 26 low")
             + [hint("wheel", WHEEL, "the steering-wheel message: pin 26 high and pin 21 eased in steps of 25 "
                     "every 25 ms from 975 (975, 950, 925, ...), then the same stop",
                     [(DI, 26, 1), (PW, 21, 975), (PW, 21, 950), (PW, 21, 925)], [(PW, 21, 0)])]),
    "0103": ("Excavator", "drives: tracks on pins 2 and 21",
             car_pwm(("pin 2 goes to 89 (75 is neutral)", [(PW, 2, 89)]),
                     ("pin 21 goes to 66", [(PW, 21, 66)]))),
    "0104": ("Bulldozer", "drives: tracks on pins 21 and 2",
             car_pwm(("pin 21 goes to 55 (75 is neutral)", [(PW, 21, 55)]),
                     ("pin 2 goes to 60", [(PW, 2, 60)]))),
    "0105": ("Ride-on car", "drives through its serial relay board (a pseudo-terminal here)", [
        hint("forward", FORWARD, "00 F1 FF goes out on the relay port; half a second after the last command "
             "the watchdog's stop sends the four closes (00 02 FF 00 01 FF 00 03 FF 00 04 FF), and since "
             "the board does not answer, the link's own stop sends them four times more",
             ["00 F1 FF"], RELAY_CLOSES * 5, serial=True),
        hint("left", LEFT, "00 F3 FF, then the same closes", ["00 F3 FF"], RELAY_CLOSES, serial=True),
    ]),
    "0106": ("Formula racer", "drives: soft-PWM channels 7, 5, 24, 26 and steering on pin 2", [
        hint("forward", FORWARD, "pin 7 goes high and soft-PWM channel 7 to 46; half a second after the last "
             "message the watchdog stops it: channels 7, 5, 24, 26 off and 75 on pin 2",
             [(DI, 7, 1), (SO, 7, 46)], [(SO, 7, 0), (DI, 7, 0), (PW, 2, 75)]),
        hint("left", LEFT, "channel 24 to 60 and the steering on pin 2 to 97, then the same stop",
             [(SO, 24, 60), (PW, 2, 97)], [(SO, 24, 0), (PW, 2, 75)]),
        hint("pin 7", pin(7), "soft-PWM channel 7 goes to 50, then the same stop", [(SO, 7, 50)], [(SO, 7, 0)]),
    ]),
    "0107": ("Sports hatchback", "drives: an electronic speed controller on pin 21, steering on pin 2; "
             "a steering wheel",
             [hint("forward", FORWARD, "the speed controller on pin 21 goes from neutral 75 to 82 at once; "
                   "half a second after the last command the watchdog stops it: the brake (55) for about "
                   "100 ms, then 75",
                   [(PW, 21, 82)], [(PW, 21, 55), (PW, 21, 75)]),
              hint("left", LEFT, "the steering on pin 2 goes to 100, then back to 75",
                   [(PW, 2, 100)], [(PW, 2, 75)]),
              LAMP,
              hint("wheel", WHEEL, "the steering-wheel message (mode 1 is reverse on the wheel): pin 21 eases "
                   "below 75 (72, 71, 70, ...: the wheel's speed rises by 5 every 20 ms), then the stop: 75",
                   [(PW, 21, "down"), (PW, 21, "down")],
                   [(PW, 21, 75)])]),
    "0202": ("Tank", "drives: the two tracks on pins 2 and 21; fires (channel 27); reports its turret angle",
             tank(("pin 2 goes to 89 and pin 21 stays 75 (the two tracks)", [(PW, 2, 89)]),
                  ("pin 21 goes to 65", [(PW, 21, 65)]),
                  fire_with_recoil(30, "pin 2 to 67", [(PW, 2, 67), (PW, 2, 75)], (PW, 2, 67)))),
    "0203": ("Battle tank", "drives: tracks on pins 21 and 2; fires (channel 27); reports its turret angle",
             tank(("pin 21 goes to 89 and pin 2 to 61 (the two tracks)", [(PW, 21, 89), (PW, 2, 61)]),
                  ("pins 21 and 2 go to 65", [(PW, 21, 65), (PW, 2, 65)]),
                  fire_with_recoil(30, "pin 21 to 67 and pin 2 to 83", [(PW, 21, 67), (PW, 21, 75)],
                                   (PW, 21, 67)))),
    "0204": ("Heavy tank", "drives: tracks on pins 2 and 21, pin 6 lit from start-up and with each drive, pin, "
             "wheel or stick command it carries out, dark 20 s after the last; fires (channel 27); reports its turret angle",
             tank(("pin 2 goes to 89 and pin 6 high", [(PW, 2, 89), (DI, 6, 1)]),
                  ("pin 21 goes to 83", [(PW, 21, 83)]),
                  hint("fire", pin(27), "channel 27 goes to 100", [(SO, 27, 100)], [(SO, 27, 0)]),
                  pin6_row=LAMP_0204)),
    "0206": ("Water tank", "drives: tracks on pins 21 and 2; sprays (channel 26)",
             tank(("pins 21 and 2 go to 88 (the two tracks)", [(PW, 21, 88), (PW, 2, 88)]),
                  ("pin 2 goes to 71 and pin 21 to 79", [(PW, 2, 71), (PW, 21, 79)]),
                  hint("fire", pin(27), "channel 26 goes to 35 (repeated every 200 ms it stops after 1 s "
                       "and cools down for 1 s)", [(SO, 26, 35)], [(SO, 26, 0)]))),
    "0207": ("Water-pellet tank", "drives: tracks on pins 21 and 2; fires (channel 26)",
             tank(("pins 21 and 2 go to 88 (the two tracks)", [(PW, 21, 88), (PW, 2, 88)]),
                  ("pin 2 goes to 81 and pin 21 to 69", [(PW, 2, 81), (PW, 21, 69)]),
                  hint("fire", pin(27), "channel 26 goes to 100 (repeated every 200 ms it stops after 1 s "
                       "and cools down for 1 s)", [(SO, 26, 100)], [(SO, 26, 0)]))),
    "0301": ("Boat", "drives: motors on pins 21 and 2",
             car_pwm(("pin 21 goes to 94 and pin 2 to 62", [(PW, 21, 94), (PW, 2, 62)]),
                     ("pin 2 goes to 62 and pin 21 stays 75", [(PW, 2, 62)]))),
    "0302": ("Twin-motor boat", "drives: pin 18 enables, soft-PWM 12, 14, 20, 11 for the two motors; "
             "a steering wheel",
             car_pwm(("pin 18 goes high and soft-PWM 12, 14, 20, 11 to 29, 1, 29, 1",
                      [(DI, 18, 1), (SO, 12, 29), (SO, 14, 1), (SO, 20, 29), (SO, 11, 1)]),
                     ("soft-PWM 20 and 11 to 29 and 1, 14 and 12 to 0", [(SO, 20, 29), (SO, 11, 1)]),
                     stop=[(SO, 11, 0), (SO, 12, 0), (SO, 14, 0), (SO, 20, 0)],
                     stop_text="0 on the soft-PWM channels")
             + [hint("wheel", WHEEL, "the steering-wheel message: the forward values again, rewritten every "
                     "25 ms while it lasts, then the stop", [(SO, 12, 29), (SO, 12, 29)], [(SO, 12, 0)])]),
    "0401": ("Pan-tilt head", "pans and tilts: servos on pins 2 and 21, stepped and held", head("head")),
    "0403": ("Positioning device", "reads tag positions from its serial receiver (a pseudo-terminal "
             "here); drive commands move nothing", [
                 hint("start", None, "at start-up the receiver's start command 01 10 00 3B 00 01 02 00 04 A3 18 "
                      "went out on the port; tag reports would appear on positioning/<device>",
                      ["01 10 00 3B 00 01 02 00 04 A3 18"], serial=True),
             ]),
    "0404": ("Pan-tilt head", "pans and tilts: servos on pins 2 and 21, stepped and held", head("head")),
    "0405": ("Pan-tilt head 0405", "pans and tilts: servos on pins 2 and 21, stepped and held", head("head")),
    "0406": ("Water cannon turret", "pans and tilts its cannon: servos on pins 2 and 21, stepped and held",
             head("turret")),
    "0501": ("Robot dog", "its drive table has no row: drive commands move nothing; pin commands switch "
             "its outputs", [
                 hint("pin 7", pin(7), "soft-PWM channel 7 goes to 35; half a second after the last command "
                      "the watchdog's stop: 75 on pins 21 and 2, the channels off", [(SO, 7, 35)],
                      [(PW, 21, 75), (SO, 7, 0)]),
                 hint("pin 27", pin(27), "soft-PWM channel 27 goes to 40 and channel 7 to 100, then the stop",
                      [(SO, 27, 40), (SO, 7, 100)], [(SO, 7, 0), (SO, 27, 0)]),
             ]),
    "0502": ("Robot arm", "moves servos 0 to 5 and a chassis over its serial port (a pseudo-terminal here)", [
        hint("servo", drive(23, 1500, kind=1200), "servo 2 to 1500 us in 1200 ms: #002P1500T1200!; half a "
             "second after the last command the watchdog stops the chassis and the servos: $TZ! then $DST!",
             ["#002P1500T1200!"], ARM_STOP, serial=True),
        hint("forward", FORWARD, "the chassis frame $QJ!, then the same stop", ["$QJ!"], ARM_STOP, serial=True),
        hint("left", LEFT, "the chassis frame $ZPY!, then the same stop", ["$ZPY!"], ARM_STOP, serial=True),
        hint("jog", pin(7), "servo 0 up 60 us: #000P1560T0100!, then the same stop", ["#000P1560T0100!"],
             ARM_STOP, serial=True),
    ]),
}


def pub_line(args, message):
    return "mosquitto_pub -p %d -u %s -P %s -t app2dev/%s -m %s" % (
        args.mqtt_port, args.credential, args.credential, args.device,
        shlex.quote(json.dumps(message, separators=(",", ":"), ensure_ascii=False)))


def sub_line(args, topic):
    return "mosquitto_sub -p %d -u %s -P %s -t %s -v" % (args.mqtt_port, args.credential, args.credential,
                                                         shlex.quote(topic))


def type_hints(args):
    return TYPES[args.device[2:6]][2]


def token_steps(args):
    """The verification hints as printed: the switch on, a drive with a token, the switch off."""
    key = "Rv7kQ2mX9pL4tW1z"

    def switch(status):
        return ("SWITCH=$(printf '{\"verify_status\":%d}' | openssl enc -aes-128-ecb -base64 -A "
                "-K $(printf %%s %s | od -An -tx1 | tr -d ' \\n'))" % (status, key)
                + " && mosquitto_pub -p %d -u %s -P %s -t app2dev/%s -m '{\"head\":{\"message_type\":2013},"
                "\"body\":\"'$SWITCH'\"}'" % (args.mqtt_port, args.credential, args.credential, args.device))
    msg = drive(1, 150)
    msg["body"]["token"] = "my-token"
    msg["body"]["token_time"] = "4102444800"
    return switch(1), pub_line(args, msg), switch(0)


def answer_line(args, status, only_id):
    return pub_line(args, {"head": {"message_type": 2006}, "body": {"status": status, "only_id": only_id}})


def sequence_lines(args):
    """The automatic sequence as printed: store two actions, run them, end it."""
    store = pub_line(args, {"head": {"message_type": 2026}, "body": {"switch_status": 1, "config": [
        {"action_id": 3, "action": [{"combination": 1, "speed": 150}]},
        {"action_id": 4, "action": [{"combination": 3, "speed": 100}]}]}})
    run = pub_line(args, {"head": {"message_type": 2025}, "body": {
        "switch_status": 1, "interval": 3000, "id_run": [3, 4], "run_cool": [200, 0], "timed_run": [1000, 500]}})
    end = pub_line(args, {"head": {"message_type": 2025}, "body": {"switch_status": 0}})
    return store, run, end


# What the run line does where a type has no automatic mode.
NO_SEQUENCE = {"0403": "3018 with switch_reply_status 0: the positioning device has no automatic mode (its serial "
                       "loop\n           holds the watchdog thread; \"automatic mode is not available on type 403\" "
                       "in the log)"}

LINK = "https://localhost/a b;$(touch /tmp/x).mp3"


def sound_lines(args):
    return {
        "link": pub_line(args, {"head": {"message_type": 2001}, "body": {
            "audioLink": LINK, "key": "k1", "status": 0, "volume": 1.5}}),
        "clip": pub_line(args, {"head": {"message_type": 2017}, "body": {"status": "drivinglevel", "level": "2"}}),
        "speech": pub_line(args, {"head": {"message_type": 2027}, "body": {
            "type": "tts_audio", "date": "你好", "status": 1, "volume": 1.5}}),
        "speaker": pub_line(args, {"head": {"message_type": 5}, "body": {}}),
    }


def report_lines(args):
    """The subscriptions printed under "Watch it" that show the device's reports."""
    lines = {}
    if args.device[2:6] != "0501":  # the robot dog's heartbeat ends after its verification query
        lines["heartbeats"] = sub_line(args, "dev2app/" + args.device)
    if args.device[2:6] in TURRET_TYPES:
        lines["turret"] = sub_line(args, "dev_rtinfo/" + args.device)
    return lines


def discover_line(args):
    return ("/usr/bin/python3 -c 'import socket; s=socket.socket(2,2); "
            "s.sendto(b\"{\\\"cmd\\\":\\\"discover\\\"}\",(\"127.0.0.1\",%d)); print(s.recv(2048))'" % args.agent_port)


WIFI = {"head": {"message_type": 2008}, "body": {"wifi_ssid": "my net", "wifi_password": "secret12"}}


def browser_line(args):
    # Chromium refuses to run as root without --no-sandbox
    sandbox = "--no-sandbox " if os.geteuid() == 0 else ""
    return "chromium %s--disable-features=WebRtcHideLocalIpsWithMdns %s" % (sandbox, args.page)


def print_hints(args):
    # Every command printed stands on a line of its own, with what it does on
    # the lines below: pasted whole, a line runs as it is (check runs them).
    t = args.device[2:6]
    name, what, rows = TYPES[t]
    print()
    print("The controller is up: device %s (type %s, %s: %s)" % (args.device, t, name, what))
    print("on mqtt://127.0.0.1:%d (user and password %s), pid %s." % (args.mqtt_port, args.credential, args.pid))
    if any(r["serial"] for r in rows):
        print("Its serial port %s/dev/ttyUSB0 is a pseudo-terminal; every frame the controller writes" % args.root)
        print("shows here as \"serial> ...\" (and in %s/serial.log)." % args.root)
    if t == "0502":
        print("At start-up it centred servos 0 to 5 (#000P1500T0500! ... #005P1500T0500!); once start-up")
        print("had ended, with no message yet, the watchdog's stop followed: $TZ! then $DST!.")
    print()
    print("Publish a command to it (each line as it stands; what it does on this type):")
    for r in rows:
        if r["message"] is None:
            print("  %-8s %s" % (r["label"] + ":", r["text"]))
            continue
        print("  %-8s %s" % (r["label"] + ":", pub_line(args, r["message"])))
        print("           %s" % r["text"])
    print("  %-8s %s" % ("reboot:", pub_line(args, {"head": {"message_type": 2011}, "body": {}})))
    print("           lands in %s/sudo.log" % args.root)
    print()
    store, run, end = sequence_lines(args)
    print("Automatic sequence (the reply 3018 comes on the bare topic %s):" % args.device)
    print("  replies:  " + sub_line(args, args.device))
    print("  store:    " + store)
    print("           two actions: 3 drives forward at 150, 4 left at 100")
    print("  run:      " + run)
    if t in NO_SEQUENCE:
        print("           " + NO_SEQUENCE[t])
    else:
        print("           3018 with switch_reply_status 1; after 200 ms action 3 for 1 s, the stop, action 4 for 0.5 s,")
        print("           the stop, again 3 s later. That holds for the first run: ended and run again, the sequence")
        print("           goes on at the step it had reached (from that step's wait, so it may begin with action 4)")
        print("           and starts at action 3 again only after its last step and the 3 s.")
        if t == "0105":
            print("           On the relay port: 00 F1 FF with each step (every 20 ms) for 1 s, the four closes")
            print("           (00 02 FF 00 01 FF 00 03 FF 00 04 FF), 00 F3 FF for 0.5 s, the four closes. The board")
            print("           never answers, so the link's own stop may close the relays now and then, at most once")
            print("           per half second (the next step opens them again, as with the phone's held drive), and")
            print("           sends its closes four times more after the sequence's last stop.")
    print("  end:      " + end)
    print("           (or any drive or pin command); the device stops once and the watchdog counts again")
    print()
    sound = sound_lines(args)
    print("Sound (the stub players write each argument, bracketed, to %s/audio.log;" % args.root)
    print("replies 3001 and 3020 come on the bare topic %s):" % args.device)
    print("  replies:  " + sub_line(args, args.device))
    print("  link:     " + sound["link"])
    print("           ffplay gets the link as one argument (through sudo) at volume=1.500, then 3001 with status 1.")
    print("  clip:     " + sound["clip"])
    print("           ffplay plays the driving-level prompt %s/home/orangepi/audio/DrivingLevel2.mp3." % args.root)
    print("  speech:   " + sound["speech"])
    print("           3020 at once; the local service's answer lands decoded in %s/home/orangepi/car/master/audio.mp3"
          % args.root)
    print("           (equal to %s) and ffmpeg plays it with volume=1.5." % args.audio_clip)
    print("  speaker:  " + sound["speaker"])
    print("           pactl loads module-alsa-source and module-alsa-sink again (in audio.log).")
    print()
    on, drive_line, off = token_steps(args)
    print("Token verification (the switch comes only encrypted, under the \"verify_key\" setting, here the")
    print("built-in key; requests 3006 come on the bare topic %s):" % args.device)
    print("  requests: " + sub_line(args, args.device))
    print("  on:       " + on)
    print("  drive:    " + drive_line)
    print("           a 3006 asks about my-token with a new \"only_id\"; the command runs meanwhile.")
    print("  block it: answer that request with status \"0\":")
    print("           " + answer_line(args, "0", "<only_id>"))
    print("           then drive on: the first drive a second or more after that answer brings a new 3006")
    print("           with a new only_id (drives before it bring none); answer it \"0\" too;")
    print("           the third request answered \"0\" blocks the token: the next drive is refused")
    print("           (\"验证不通过\" in the log). Answering a request \"1\" lets the token drive again.")
    print("           A second answer to the same request counts once; an empty only_id is refused.")
    print("  off:      " + off)
    print("           verification off again (\"关闭验证成功\" in the log): drives without a token move the")
    print("           device again, the page's among them. While it is on, the page's drives are refused.")
    print()
    reports = report_lines(args)
    print("Watch it:")
    print("  outputs:    tail -f %s/gpio-trace.jsonl" % args.root)
    if "heartbeats" in reports:
        print("  heartbeats: " + reports["heartbeats"])
        print("              every 3 s: V 10.50, I 2.50, Tem 48.50°C")
    if "turret" in reports:
        print("  turret:     " + reports["turret"])
        print("              every 300 ms: angle 90")
    print("  everything: %s" % sub_line(args, "#"))
    print("  stop it:    kill -TERM %s" % args.pid)
    print("              outputs go to their stop values first")
    print("  local:      the IPC socket is %s/tmp/device_msg.sock" % args.root)
    print("  log:        %s" % args.log)
    print()
    print("See the stream: open %s in a browser on this machine." % args.page)
    print("  It joins ws://127.0.0.1:%d/phone?dev=%s as the phone, shows the camera's test pattern," % (
        args.signaling_port, args.device))
    print("  plays the microphone's tone (press \"sound\") and drives with the arrow keys or its buttons.")
    print("  Chromium connects when it offers raw addresses (the controller skips \".local\" candidates):")
    print("  " + browser_line(args))
    if os.geteuid() == 0:
        print("  (--no-sandbox: Chromium run as root needs it.)")
    print("  Chromium gathers addresses only on a machine with a default route; without one the page says")
    print("  \"no local address gathered\" for as long as the call does not connect.")
    print()
    print("Network set-up: the setup agent listens on UDP %d, e.g." % args.agent_port)
    print("  discover:   " + discover_line(args))
    print("              prints the agent's discover_response with deviceId %s" % args.device)
    print("  save Wi-Fi: " + pub_line(args, WIFI))
    print("              nmcli calls land in %s/nmcli.log; the 3010 answer on topic %s" % (args.root, args.device))
    print("  log fetch:  its password for this run is in %s/log-fetch-password" % args.root)
    sys.stdout.flush()


# ---- the check ----

class Trace:
    def __init__(self, root):
        self.gpio = os.path.join(root, "gpio-trace.jsonl")
        self.serial = os.path.join(root, "serial.log")

    def writes(self):
        # The controller appends while this reads: a last line without its
        # line break is still being written and is left for the next read.
        try:
            with open(self.gpio) as f:
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except OSError:
            return []

    def frames(self):
        return [f for _, f in self.timed_frames()]

    def timed_frames(self):
        """(ms of the day the helper read it, frame text) for each line."""
        out = []
        try:
            with open(self.serial) as f:
                for line in f:
                    if "serial> " not in line:
                        continue
                    stamp, frame = line.split(" serial> ", 1)
                    h, m, sec = stamp.strip().split(":")
                    out.append(((int(h) * 60 + int(m)) * 60000 + round(float(sec) * 1000), frame.strip()))
        except (OSError, ValueError):
            return out
        return out


def match_writes(writes, start, expected, last):
    """Index after the last matched write, or None."""
    i = start
    seen = dict(last)
    for op, pin_no, value in expected:
        while i < len(writes):
            w = writes[i]
            i += 1
            key = (w["op"], w["pin"])
            before = seen.get(key)
            seen[key] = w["value"]
            if key != (op, pin_no):
                continue
            if value == "down" and before is not None and w["value"] < before:
                break
            if value == "up" and before is not None and w["value"] > before:
                break
            if w["value"] == value:
                break
        else:
            return None
    return i


def match_frames(frames, start, expected):
    # the terminal may hand over several frames at once: search the joined text
    text = " ".join(frames[start:])
    pos = 0
    for f in expected:
        at = text.find(f, pos)
        if at < 0:
            return None
        pos = at + len(f)
    return pos


# How long a hint's writes or frames, or an answer, may take on a busy
# machine before the check gives up and shows what it saw.
BOUND = 120


def wait_for(fn, seconds=BOUND):
    end = time.time() + seconds
    while True:
        r = fn()
        if r is not None or time.time() > end:
            return r
        time.sleep(0.05)


class Held:
    """A command held down: the printed line pasted again every `every`
    seconds, as the phone repeats it while its button is pressed, until
    release(). Each paste runs on its own, so a slow start of one does not
    leave a gap in which the watchdog stops the vehicle. Let go, no paste
    still on its way lands: on a busy machine several can be, and each
    would move a head another 10 degrees toward its limit."""

    def __init__(self, line, every, printed=True):
        self.line, self.every, self.printed = line, every, printed
        self.pastes = []
        self.failed = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            running = []
            for p in self.pastes:
                status = p.poll()
                if status is None:
                    running.append(p)
                elif status != 0:
                    self.failed += 1
            self.pastes = running
            if len(running) < 8:  # bounded, however slow each one is
                if self.printed:
                    PASTED.append(self.line)
                self.pastes.append(subprocess.Popen(["bash", "-c", self.line], start_new_session=True))
            self._stop.wait(self.every)

    def release(self):
        self._stop.set()
        self._thread.join()
        for p in self.pastes:
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            elif p.returncode != 0:
                self.failed += 1


# A head's held rows leave it nearer its limits, and the sequence drives it
# the same ways again: first it goes back to where it stood before them
# (the opposite command held), so that the sequence's moves have room.
OPPOSITE = {1: 2, 2: 1, 3: 4, 4: 3}


def last_value(writes, op, pin_no):
    for w in reversed(writes):
        if (w["op"], w["pin"]) == (op, pin_no):
            return w["value"]
    return None


def give_room(args, trace, rows, before):
    """'' once each stepped pin of the held rows is back where it stood
    in `before` (pin -> value), else what failed."""
    moved = False
    for r in rows:
        if not r["repeat"] or r["message"] is None:
            continue
        steps = [e for e in r["expect"] if isinstance(e, tuple) and e[2] in ("down", "up")]
        if not steps or (steps[0][0], steps[0][1]) not in before:
            continue
        op, pin_no, way = steps[0]
        home = before[(op, pin_no)]
        ctrl = r["message"]["body"]["pwm_ctrl"]
        back = drive(OPPOSITE[ctrl["mode"]], ctrl["val"], ctrl["type"])

        def at_home():
            v = last_value(trace.writes(), op, pin_no)
            return True if v is not None and (v >= home if way == "down" else v <= home) else None
        if at_home():
            continue
        held = Held(pub_line(args, back), 0.2, printed=False)
        ok = wait_for(at_home)
        held.release()
        if not ok:
            return "%s %d did not come back to %d: it stands at %s" % (
                op, pin_no, home, last_value(trace.writes(), op, pin_no))
        moved = True
    if moved:
        time.sleep(1.0)  # the watchdog's stop after the last of them
    return ""


def log_count(args, text):
    with open(args.log_file, encoding="utf-8", errors="replace") as f:
        return f.read().count(text)


def log_tail(args, n=15):
    try:
        with open(args.log_file, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError as e:
        return "(no log: %s)\n" % e


def seen_writes(writes, expected, t0):
    """The writes of the expectation's pins, each change once (a switched
    pin at every write), with its time from the command: what a failure
    shows."""
    pins = {(op, pin_no) for op, pin_no, _ in expected}
    out, last = [], {}
    for w in writes:
        key = (w["op"], w["pin"])
        if key in pins and (last.get(key) != w["value"] or w["op"] == DI):
            out.append("%+d ms %s %d=%d" % (w["t_ms"] - t0, w["op"], w["pin"], w["value"]))
        last[key] = w["value"]
    return out


def hold_of(writes, start, op, pin_no, value, since=None):
    """(time the pin first took `value` after start, or of the last write
    `since` before that, time of its next write of another value or None),
    or None while it has not taken it."""
    on = None
    since_ms = None
    for w in writes[start:]:
        if since and on is None and (w["op"], w["pin"], w["value"]) == since:
            since_ms = w["t_ms"]
        if (w["op"], w["pin"]) != (op, pin_no):
            continue
        if on is None:
            if w["value"] == value:
                on = w["t_ms"] if since_ms is None else since_ms
        elif w["value"] != value:
            return on, w["t_ms"]
    return None if on is None else (on, None)


def check_holds(trace, start, holds):
    """'' when each hold lasted within its bounds, else what it did."""
    for op, pin_no, value, least, most, *since in holds:
        def settled():
            h = hold_of(trace.writes(), start, op, pin_no, value, since[0] if since else None)
            if h is None or (h[1] is None and int(time.monotonic() * 1000) - h[0] <= (most or least)):
                return None
            return h
        h = wait_for(settled, BOUND + (most or least) / 1000.0)
        if h is None:
            return "%s %d never went to %d" % (op, pin_no, value)
        on, off = h
        if off is None and most is not None:
            return "%s %d=%d lasted more than %d ms" % (op, pin_no, value, most)
        lasted = (off if off is not None else int(time.monotonic() * 1000)) - on
        if lasted < least or (most is not None and lasted > most):
            return "%s %d=%d lasted %d ms%s, not %d to %s ms" % (
                op, pin_no, value, lasted, " from %s %d=%d" % since[0] if since else "", least, most)
    return ""


def check_row(args, trace, row):
    serial = row["serial"]
    before = trace.writes()
    start = len(trace.frames()) if serial else len(before)
    if row["message"] is None:
        start = 0
    last = {}
    for w in before:
        last[(w["op"], w["pin"])] = w["value"]
    t0 = int(time.monotonic() * 1000)  # the clock of the trace's times
    wanted = row["expect"] + row["stop"]
    if serial:
        def match(expected):
            return match_frames(trace.frames(), start, expected)
    else:
        def match(expected):
            return match_writes(trace.writes(), start, expected, last)
    line = pub_line(args, row["message"]) if row["message"] is not None else None
    held = None
    if line and row["repeat"]:
        held = Held(line, row["repeat"])
        moved = wait_for(lambda: match(row["expect"]))
        held.release()
        if held.failed:
            return False, "%d of the pastes failed" % held.failed
        got = wait_for(lambda: match(wanted)) if moved is not None else None
    else:
        if line:
            paste(line)
        got = wait_for(lambda: match(wanted))
    if got is None:
        if serial:
            seen = trace.frames()[start:][-40:]
        else:
            seen = seen_writes(trace.writes()[start:], wanted, t0)
        return False, "expected %s then %s%s within %d s; got %s\n--- the log's last lines:\n%s" % (
            row["expect"], row["stop"], " with the command held" if held else "", BOUND, seen, log_tail(args))
    wrong = check_holds(trace, start, row["holds"])
    if wrong:
        return False, wrong + "; the pins: %s" % seen_writes(
            trace.writes()[start:], [h[:3] for h in row["holds"]] + [h[5] for h in row["holds"] if len(h) > 5], t0)
    return True, ""


class Sub:
    """A printed mosquitto_sub line run as it stands, its output (topic and
    payload, -v) collected until close()."""

    def __init__(self, args, line):
        self.args = args
        self.messages = []
        PASTED.append(line)
        self._proc = subprocess.Popen(["bash", "-c", line], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self._proc.stdout:
            topic, _, payload = raw.decode("utf-8", "replace").rstrip("\n").partition(" ")
            self.messages.append((topic, payload))

    def docs(self, topic):
        out = []
        for t, payload in list(self.messages):
            if t != topic:
                continue
            try:
                out.append(json.loads(payload))
            except ValueError:
                pass
        return out

    def ready(self, topic):
        """Waits until the subscription is in place: a message published
        before it would be lost. A probe on the topic, until it shows."""
        probe = "demo-check-probe-%d" % os.getpid()
        end = time.time() + BOUND
        while time.time() < end:
            subprocess.run(["mosquitto_pub", "-p", str(self.args.mqtt_port), "-u", self.args.credential,
                            "-P", self.args.credential, "-t", topic, "-m", probe], check=True)
            if wait_for(lambda: True if (topic, probe) in self.messages else None, 0.5):
                return True
            if self._proc.poll() is not None:
                return False
        return False

    def wait(self, topic, predicate, seconds=BOUND):
        def found():
            for d in self.docs(topic):
                try:
                    if predicate(d):
                        return d
                except (AttributeError, KeyError, TypeError):
                    pass
            return None
        return wait_for(found, seconds)

    def close(self):
        try:
            os.killpg(self._proc.pid, 15)
        except ProcessLookupError:
            pass
        self._proc.wait()
        self._thread.join(5)


def message_type(doc):
    return doc.get("head", {}).get("message_type")


# Every line the check pastes, to be found among the printed ones.
PASTED = []


def paste(line):
    PASTED.append(line)
    subprocess.run(["bash", "-c", line], check=True)


COMMAND_LINE = re.compile(r"^\s*(?:[A-Za-z][\w -]*:\s+)?((?:(?:mosquitto_pub|mosquitto_sub|/usr/bin/python3|"
                          r"chromium|tail|kill)\s|SWITCH=).*)$")


def check_printed(args):
    """The hints as print shows them: every command line parses as a shell
    line on its own (pasted whole, nothing after it breaks it), and every
    line the check pasted is one of them, exactly."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        print_hints(args)
    commands = []
    for text in out.getvalue().splitlines():
        m = COMMAND_LINE.match(text)
        if m:
            commands.append(m.group(1))
    bad = [c for c in commands if subprocess.run(["bash", "-n", "-c", c], stderr=subprocess.DEVNULL).returncode]
    unprinted = sorted(set(line for line in PASTED if line not in commands))
    if bad or unprinted:
        return False, "not a shell line as printed: %r; pasted but not printed as a line: %r" % (bad, unprinted)
    return True, "%d printed command lines, %d of them pasted" % (len(commands), len(set(PASTED)))


class Marks:
    """Where the trace, the serial log, the audio log and the day's log stand
    now, to look only at what comes after."""

    def __init__(self, args, trace):
        self.args, self.trace = args, trace
        self.writes = trace.writes()
        self.frames = len(trace.frames())
        self.audio = len(audio_lines(args))

    def new_audio(self):
        return audio_lines(self.args)[self.audio:]

    def matched(self, expected, serial):
        if serial:
            return match_frames(self.trace.frames(), self.frames, expected)
        last = {}
        for w in self.writes:
            last[(w["op"], w["pin"])] = w["value"]
        return match_writes(self.trace.writes(), len(self.writes), expected, last)


def audio_lines(args):
    try:
        with open(os.path.join(args.root, "audio.log"), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


# How long the sequence's first open holds on a serial type before a close
# comes: (the open, the closes, least ms). A board that never answers gets
# the link's own stop once per link period, never a close every few steps.
SEQUENCE_HOLDS = {"0105": ("00 F1 FF", RELAY_CLOSES, 400)}


def sequence_hold(trace, start, hold):
    """'' when the first open after start held at least its time, else what came."""
    opened, closes, least = hold
    frames = trace.timed_frames()[start:]
    at = next((t for t, f in frames if opened in f), None)
    if at is None:
        return "no %s" % opened
    close = next((t for t, f in frames if t >= at and any(c in f for c in closes)), None)
    if close is not None and close - at < least:
        return "%s held %d ms before a close, not %d or more" % (opened, close - at, least)
    return ""


# Types that refuse automatic mode, with the log line that says so: their
# serial loop runs on the watchdog thread, which then gives no ticks.
SEQUENCE_REFUSED = {"0403": "automatic mode is not available on type 403"}
# Writes of a hint that come from the message, not from the drive: a
# sequence's drives do not make them.
MESSAGE_ONLY = {"0204": [(DI, 6, 1)]}  # pin 6 lit with each command


def check_sequence(args, trace):
    """The printed sequence lines: the reply, action 3 then action 4 with a
    stop after each (what the type's forward and left hints move), and the end."""
    refused = SEQUENCE_REFUSED.get(args.device[2:6])
    if refused:
        return check_sequence_refused(args, refused)
    rows = {r["label"]: r for r in type_hints(args)}
    fwd, left = rows.get("forward"), rows.get("left")
    wanted = []
    serial = False
    if fwd and left and fwd["message"] == FORWARD and left["message"] == LEFT:
        # the stop between is the device's one stop, as the left hint lists it
        wanted = [w for w in fwd["expect"] + left["stop"] + left["expect"] + left["stop"]
                  if w not in MESSAGE_ONLY.get(args.device[2:6], [])]
        serial = fwd["serial"]
    store, run, end = sequence_lines(args)
    sub = Sub(args, sub_line(args, args.device))
    try:
        if not sub.ready(args.device):
            return False, "the printed subscription to %s did not start" % args.device
        marks = Marks(args, trace)
        opened, closed = log_count(args, "open device auto"), log_count(args, "close device auto")
        paste(store)
        paste(run)
        if not sub.wait(args.device, lambda d: message_type(d) == 3018 and d["body"]["switch_reply_status"] == 1):
            return False, "no 3018 with switch_reply_status 1 within %d s" % BOUND
        if log_count(args, "open device auto") <= opened:
            return False, "no \"open device auto\" in the log"
        if wanted and wait_for(lambda: marks.matched(wanted, serial)) is None:
            seen = trace.frames()[marks.frames:][-40:] if serial else \
                seen_writes(trace.writes()[len(marks.writes):], wanted, int(time.monotonic() * 1000))
            return False, "expected %s within %d s; got %s\n--- the log's last lines:\n%s" % (
                wanted, BOUND, seen, log_tail(args))
        hold = SEQUENCE_HOLDS.get(args.device[2:6])
        wrong = sequence_hold(trace, marks.frames, hold) if hold else ""
        if wrong:
            return False, wrong + ": %s" % trace.timed_frames()[marks.frames:][:60]
        paste(end)
        if not wait_for(lambda: True if log_count(args, "close device auto") > closed else None):
            return False, "no \"close device auto\" after the end line"
        return True, ""
    finally:
        sub.close()


def check_sequence_refused(args, text):
    """A type without automatic mode: the run line is answered "off"."""
    store, run, end = sequence_lines(args)
    sub = Sub(args, sub_line(args, args.device))
    try:
        if not sub.ready(args.device):
            return False, "the printed subscription to %s did not start" % args.device
        before = log_count(args, text)
        paste(store)
        paste(run)
        if not sub.wait(args.device, lambda d: message_type(d) == 3018 and d["body"]["switch_reply_status"] == 0):
            return False, "no 3018 with switch_reply_status 0 within %d s" % BOUND
        if not wait_for(lambda: True if log_count(args, text) > before else None):
            return False, "no %r in the log" % text
        paste(end)
        return True, ""
    finally:
        sub.close()


def check_sound(args):
    """The printed sound lines, each against its hint; one result per line."""
    lines = sound_lines(args)
    sub = Sub(args, sub_line(args, args.device))
    results = []
    try:
        if not sub.ready(args.device):
            return [("sound", False, "the printed subscription to %s did not start" % args.device)]
        clip = open(args.audio_clip, "rb").read() if args.audio_clip else None
        tts_file = os.path.join(args.root, "home/orangepi/car/master/audio.mp3")

        def played(n0, tool, *parts):
            def found():
                for line in audio_lines(args)[n0:]:
                    words = line.split(" ", 2)
                    if len(words) == 3 and words[1] == tool and all(p in words[2] for p in parts):
                        return True
                return None
            return wait_for(found)

        n0 = len(audio_lines(args))
        paste(lines["link"])
        ok = played(n0, "ffplay", "[%s]" % LINK, "[volume=1.500]") and \
            sub.wait(args.device, lambda d: message_type(d) == 3001 and d["body"]["audioLink"] == LINK
                     and d["body"]["status"] == 1)
        results.append(("link", bool(ok), "" if ok else "audio.log: %r; replies %r" % (
            audio_lines(args)[n0:], sub.messages[-4:])))

        n0 = len(audio_lines(args))
        paste(lines["clip"])
        ok = played(n0, "ffplay", "[%s/home/orangepi/audio/DrivingLevel2.mp3]" % args.root)
        results.append(("clip", bool(ok), "" if ok else "audio.log: %r" % audio_lines(args)[n0:]))

        n0 = len(audio_lines(args))
        replies0 = len(sub.messages)
        paste(lines["speech"])
        wrong = []
        if not sub.wait(args.device, lambda d: message_type(d) == 3020):
            wrong.append("no 3020 reply")
        elif not played(n0, "ffmpeg", "[volume=1.5]"):
            wrong.append("ffmpeg never played it with volume=1.5")
        else:
            got = open(tts_file, "rb").read() if os.path.exists(tts_file) else None
            if got is None:
                wrong.append("no %s" % tts_file)
            elif clip is None or got != clip:
                wrong.append("%s holds %d bytes, not the clip's %s" % (
                    tts_file, len(got), "(none)" if clip is None else len(clip)))
        results.append(("speech", not wrong, "" if not wrong else "%s; audio.log since: %r; every reply since: %r" % (
            "; ".join(wrong), audio_lines(args)[n0:], sub.messages[replies0:])))

        n0 = len(audio_lines(args))
        paste(lines["speaker"])

        def loaded():
            new = " ".join(audio_lines(args)[n0:])
            return True if all("pactl load-module %s" % m in new for m in ("module-alsa-source",
                                                                            "module-alsa-sink")) else None
        ok = wait_for(loaded)
        results.append(("speaker", bool(ok), "" if ok else "audio.log: %r" % audio_lines(args)[n0:]))
    finally:
        sub.close()
    return results


def check_network(args):
    """The printed discover and Wi-Fi lines."""
    results = []
    # the agent listens once start-up has reached the network set-up
    if not wait_for(lambda: True if log_count(args, "等待 App 连接") else None):
        return [("discover", False, "the setup agent did not start within %d s" % BOUND)]
    PASTED.append(discover_line(args))
    try:
        out = subprocess.run(["bash", "-c", discover_line(args)], capture_output=True, text=True, timeout=30).stdout
    except subprocess.TimeoutExpired:
        out = "(no answer within 30 s)"
    ok = "discover_response" in out and ('"deviceId":"%s"' % args.device) in out.replace(" ", "")
    results.append(("discover", ok, "" if ok else "printed %r" % out))

    sub = Sub(args, sub_line(args, args.device))
    nmcli_log = os.path.join(args.root, "nmcli.log")

    def saved():
        try:
            with open(nmcli_log, encoding="utf-8", errors="replace") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return None
        return True if any(c[:2] == ["connection", "add"] and "my net" in c for c in calls) else None
    try:
        if not sub.ready(args.device):
            results.append(("save Wi-Fi", False, "the printed subscription to %s did not start" % args.device))
            return results
        paste(pub_line(args, WIFI))
        ok = wait_for(saved) and sub.wait(args.device, lambda d: message_type(d) == 3010)
        results.append(("save Wi-Fi", bool(ok), "" if ok else "replies %r; see %s" % (sub.messages[-4:], nmcli_log)))
    finally:
        sub.close()
    return results


def check_token(args, trace):
    """The printed steps that block a token, through the printed subscriber
    on the bare topic, then the printed "off" step: a plain drive moves again."""
    sub = Sub(args, sub_line(args, args.device))
    try:
        if not sub.ready(args.device):
            return False, "the printed subscription to %s did not start" % args.device
        return token_steps_run(args, trace, sub)
    finally:
        sub.close()


def token_steps_run(args, trace, sub):
    def requests():
        return [d["body"]["only_id"] for d in sub.docs(args.device) if message_type(d) == 3006]

    on, drive_line, off = token_steps(args)
    switched = "开启验证成功"
    before = log_count(args, switched)
    paste(on)
    if not wait_for(lambda: True if log_count(args, switched) > before else None):
        return False, "the switch was not taken within %d s\n--- the log's last lines:\n%s" % (
            BOUND, log_tail(args))
    ok = True
    detail = ""
    ids = []
    for step in range(3):
        # Driving on, as the phone does: the request after a "0" answer comes
        # with the first drive a second or more after that answer reached
        # the controller, a moment this side cannot see.
        held = Held(drive_line, 0.2)
        new = wait_for(lambda: [i for i in requests() if i not in ids] or None)
        held.release()
        if held.failed:
            ok, detail = False, "%d of the drive pastes failed" % held.failed
            break
        if not new:
            ok, detail = False, "no 3006 for drive %d within %d s\n--- the log's last lines:\n%s" % (
                step + 1, BOUND, log_tail(args))
            break
        ids.append(new[0])
        # the printed answer with the request's only_id in place of <only_id>
        subprocess.run(["bash", "-c", answer_line(args, "0", new[0])], check=True)
    if ok:
        before = log_count(args, "验证不通过\n")
        paste(drive_line)

        def refused():
            return True if log_count(args, "验证不通过\n") > before else None
        if not wait_for(refused):
            ok, detail = False, "the drive after three \"0\" answers was not refused within %d s\n" \
                "--- the log's last lines:\n%s" % (BOUND, log_tail(args))
    # the printed way back, checked as well: verification off, a plain drive moves
    before = log_count(args, "关闭验证成功")
    paste(off)
    if not wait_for(lambda: True if log_count(args, "关闭验证成功") > before else None):
        return False, (detail + "\n" if detail else "") + "the \"off\" step was not taken within %d s" % BOUND
    # a hint whose moves are values of their own (a head's steps may have
    # reached their limit by now); the heads have none and rest on the log
    rows = [r for r in type_hints(args) if r["message"] is not None and not r["repeat"]
            and not any(e[2] in ("down", "up") for e in r["expect"] if isinstance(e, tuple))]
    if ok and rows:
        time.sleep(1.0)  # the last refused drive's stop first
        moved, why = check_row(args, trace, rows[0])
        if not moved:
            ok, detail = False, "after the \"off\" step the %s hint did not hold: %s" % (rows[0]["label"], why)
    return ok, detail


def check_reports(args):
    """The heartbeat and, on the tanks that have one, the turret angle, through the printed lines."""
    wanted = {"heartbeats": ("dev2app/" + args.device, lambda b: b["body"]["V"] == "10.50"
                             and b["body"]["I"] == "2.50" and b["body"]["Tem"] == "48.50°C"),
              "turret": ("dev_rtinfo/" + args.device, lambda b: b["type"] == "tank_angle" and b["angle"] == 90)}
    results = []
    for label, line in report_lines(args).items():
        topic, predicate = wanted[label]
        sub = Sub(args, line)
        try:
            ok = sub.wait(topic, predicate)
            results.append((label, bool(ok), "" if ok else "seen: %r" % sub.messages[-4:]))
        finally:
            sub.close()
    return results


def check(args):
    trace = Trace(args.root)
    logs = [os.path.join(args.root, "home/orangepi/car/master/log", n)
            for n in sorted(os.listdir(os.path.join(args.root, "home/orangepi/car/master/log")))]
    args.log_file = logs[0]
    failed = 0
    code = args.device[2:6]

    def report(label, ok, detail=""):
        nonlocal failed
        failed += not ok
        print("hint %s %s: %s %s" % (code, label, "ok" if ok else "FAILED", detail), flush=True)

    # the start-up stop first, so it is not taken for a hint's stop
    time.sleep(1.0)
    before = {(w["op"], w["pin"]): w["value"] for w in trace.writes()}
    for row in type_hints(args):
        ok, detail = check_row(args, trace, row)
        report(row["label"], ok, detail)
        time.sleep(0.3)
    sudo_log = os.path.join(args.root, "sudo.log")
    paste(pub_line(args, {"head": {"message_type": 2011}, "body": {}}))
    ok = wait_for(lambda: True if os.path.exists(sudo_log) and "reboot" in open(sudo_log).read() else None)
    report("reboot", bool(ok))
    wrong = give_room(args, trace, type_hints(args), before)
    ok, detail = check_sequence(args, trace) if not wrong else (False, "before the sequence: " + wrong)
    report("sequence", ok, detail)
    time.sleep(1.0)  # the sequence's last stop
    for label, ok, detail in check_sound(args):
        report(label, ok, detail)
    for label, ok, detail in check_reports(args):
        report(label, ok, detail)
    ok, detail = check_token(args, trace)
    report("token", ok, detail)
    for label, ok, detail in check_network(args):
        report(label, ok, detail)
    ok, detail = check_printed(args)
    report("printed lines", ok, detail)
    return failed


def main(argv):
    if len(argv) >= 2 and argv[0] == "known":
        if argv[1] in TYPES:
            print(TYPES[argv[1]][0])
            return 0
        return 1
    if argv and argv[0] == "types":
        for code, (name, what, _) in TYPES.items():
            print("  %s  %-20s %s" % (code, name, what))
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["print", "check"])
    ap.add_argument("--device", required=True)
    ap.add_argument("--mqtt-port", type=int, required=True)
    ap.add_argument("--credential", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--pid", default="?")
    ap.add_argument("--log", default="")
    ap.add_argument("--signaling-port", type=int, default=0)
    ap.add_argument("--agent-port", type=int, default=0)
    ap.add_argument("--audio-clip", default="")
    ap.add_argument("--page", default="")
    args = ap.parse_args(argv)
    if args.device[2:6] not in TYPES:
        print("unknown device type %s" % args.device[2:6], file=sys.stderr)
        return 1
    if args.what == "print":
        print_hints(args)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
