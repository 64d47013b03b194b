#!/usr/bin/env python3
"""The updater's window under Wine on a private X server: what every stage shows, the
geometry at 96 and 144 DPI, and a player's clicks and keys through xdotool, checked
against what the controller received (see gui_driver.py); then the real program against
the development site: a limited download, and the next release's pre-load."""

import base64
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_driver as g  # noqa: E402

# The program's own version, from the build: a version bump is one edit of the project.
VERSION = os.environ.get("TARNOK_VERSION") or sys.exit("TARNOK_VERSION: the project's version, passed by CTest")

StageInstall, StageWorking, StageSignIn, StageReady, StageFailed = range(5)
IDOK, IDYES, IDNO = 1, 6, 7
GiB, MiB = 1 << 30, 1 << 20
display = None


def setUpModule():
    global display
    display = g.Display()
    display.set_dpi(96)


def tearDownModule():
    display.close()


def shown(d):
    """Identifier -> (visible, text) of every control in a dump."""
    return {int(k): (c["visible"], c["text"]) for k, c in d["controls"].items()}


class WindowTest(unittest.TestCase):
    def host(self, *args, **kw):
        h = g.Host(display, *args, **kw)
        self.addCleanup(h.stop)
        return h


class Stages(WindowTest):
    def test_every_stage_shows_its_controls_and_buttons(self):
        h = self.host()
        # Per stage: the expected (visible, text) of the controls that differ by stage;
        # None as text means "not checked" (a hidden button keeps its old caption).
        rows = [
            (dict(Stage=StageInstall, Title="Instalace Tarnoku", Detail="Hra se nainstaluje do složky níže.",
                  Dir="C:\\Hry\\Tarnok"),
             {103: (False, None), 104: (True, "C:\\Hry\\Tarnok"), 105: (True, "Změnit složku"), 106: (False, None),
              108: (True, "Instalovat"), 109: (False, None), 110: (True, "Zavřít")}),
            (dict(Stage=StageWorking, Title="Kontroluji soubory", Detail="Porovnávám soubory hry…", Total=0),
             {103: (False, None), 104: (False, None), 105: (False, None), 106: (True, ""),
              108: (False, None), 109: (False, None), 110: (True, "Přerušit")}),
            (dict(Stage=StageSignIn, Title="Přihlášení", Detail="Otevři web a potvrď kód.", Code="WXYZ-2345",
                  URL="https://tarnok.example/device"),
             {103: (True, "WXYZ-2345"), 104: (False, None), 105: (False, None), 106: (False, None),
              108: (True, "Otevřít web"), 109: (False, None), 110: (True, "Zavřít")}),
            (dict(Stage=StageReady, Title="Hra je připravená", Detail="Všechny soubory jsou aktuální.", Code="",
                  CanPlay=True),
             {103: (False, None), 104: (False, None), 106: (True, ""),
              108: (True, "Hrát"), 109: (True, "Opravit instalaci"), 110: (True, "Zavřít")}),
            (dict(Stage=StageReady, Title="Hra je připravená bez klienta", CanPlay=False),
             {108: (False, "Hrát"), 109: (True, "Opravit instalaci"), 110: (True, "Zavřít")}),
            (dict(Stage=StageFailed, Title="Stahování se nepovedlo", Detail="Web neodpovídá.", CanPlay=True),
             {103: (False, None), 104: (False, None), 106: (False, None),
              108: (True, "Zkusit znovu"), 109: (True, "Hrát"), 110: (True, "Zavřít")}),
            (dict(Stage=StageFailed, Title="Stahování se znovu nepovedlo", CanPlay=False),
             {108: (True, "Zkusit znovu"), 109: (False, "Hrát"), 110: (True, "Zavřít")}),
        ]
        for view, expect in rows:
            with self.subTest(stage=view["Stage"], title=view["Title"]):
                d = h.view(**view)
                got = shown(d)
                self.assertEqual(got[101], (True, view["Title"]))
                self.assertEqual(got[102][0], True)
                if "Detail" in view:
                    self.assertEqual(got[102][1], view["Detail"])
                self.assertTrue(got[107][0])
                for control, (visible, text) in expect.items():
                    self.assertEqual(got[control][0], visible, f"visibility of {control}")
                    if text is not None:
                        self.assertEqual(got[control][1], text, f"text of {control}")
                for control in (108, 109, 110):
                    if got[control][0]:
                        self.assertTrue(d["controls"][str(control)]["enabled"], f"{control} enabled")
                self.assertEqual(d["progress"]["marquee"], view["Stage"] == StageWorking)
        self.assertEqual(h.events_of("exit"), [])

    def test_progress_bar_and_marquee(self):
        h = self.host()
        d = h.view(Stage=StageWorking, Title="Stahuji", Done=0, Total=0)
        self.assertTrue(d["progress"]["marquee"])
        # The first measurable report switches the bar back, with its range set again.
        d = h.view(Title="Stahuji soubory", Done=512 * MiB, Total=GiB)
        self.assertFalse(d["progress"]["marquee"])
        self.assertEqual((d["progress"]["pos"], d["progress"]["max"]), (500, 1000))
        d = h.view(Done=GiB - 1)
        self.assertEqual(d["progress"]["pos"], 999)
        # Ready with no total keeps the bar where it was, in normal mode.
        d = h.view(Stage=StageReady, Title="Hotovo", Done=0, Total=0)
        self.assertEqual((d["progress"]["marquee"], d["progress"]["pos"]), (False, 999))
        self.assertTrue(shown(d)[106][0])
        d = h.view(Stage=StageWorking, Title="Znovu")
        self.assertTrue(d["progress"]["marquee"])

    def test_status_line(self):
        h = self.host()
        cases = [
            (dict(Account="", Release=""), "updater " + VERSION),
            (dict(Account="", Release="2025.3"), "hra 2025.3 · updater " + VERSION),
            (dict(Account="Šárka Nováková", Release="2025.3"),
             "Přihlášený účet: Šárka Nováková · hra 2025.3 · updater " + VERSION),
            (dict(Account="jan", Release=""), "Přihlášený účet: jan · updater " + VERSION),
            # News of the next release takes the account's place, which returns after it.
            (dict(Account="jan", Release="2025.3", Preload="Další verze 2025.4 je připravená"),
             "Další verze 2025.4 je připravená · hra 2025.3 · updater " + VERSION),
            (dict(Preload=""), "Přihlášený účet: jan · hra 2025.3 · updater " + VERSION),
        ]
        for view, line in cases:
            with self.subTest(line=line):
                self.assertEqual(shown(h.view(Stage=StageReady, **view))[107], (True, line))


class Geometry(WindowTest):
    def check_layout(self, d, scale, banner=True):
        px = lambda v: int(v * scale + 0.5)  # noqa: E731
        top = 0 if banner else -100
        table = {101: (24, 118, 512, 32), 102: (24, 156, 512, 58), 103: (24, 220, 512, 56), 104: (24, 228, 400, 26),
                 105: (432, 227, 104, 28), 106: (24, 296, 512, 16), 107: (24, 322, 512, 28),
                 108: (24, 366, 160, 32), 109: (194, 366, 160, 32), 110: (432, 366, 104, 32)}
        self.assertEqual(d["window"]["client"], [px(560), px(418 if banner else 318)])
        for control, (x, y, w, h) in table.items():
            c = d["controls"][str(control)]
            self.assertEqual((c["x"], c["y"], c["w"], c["h"]), (px(x), px(y + top), px(w), px(h)), control)
        fonts = {101: (15, 600, "Segoe UI"), 102: (10, 400, "Segoe UI"), 103: (28, 700, "Consolas"),
                 104: (10, 400, "Segoe UI"), 107: (9, 400, "Segoe UI"), 110: (10, 400, "Segoe UI")}
        for control, (points, weight, face) in fonts.items():
            f = d["controls"][str(control)]["font"]
            self.assertEqual((f["height"], f["weight"], f["face"]),
                             (-int(points * 96 / 72 * scale + 0.5), weight, face), control)
        self.assertNotIn("font", d["controls"]["106"])
        classes = {101: "Static", 103: "Edit", 104: "Edit", 105: "Button", 106: "msctls_progress32", 110: "Button"}
        for control, cls in classes.items():
            self.assertEqual(d["controls"][str(control)]["class"], cls)
        styles = {101: 0x80, 103: 0x801, 104: 0x10080, 105: 0x10000, 106: 0x1, 107: 0x80, 108: 0x10001,
                  110: 0x10000}
        for control, style in styles.items():
            self.assertEqual(d["controls"][str(control)]["style"] & style, style, control)
        self.assertEqual(d["controls"]["104"]["exstyle"] & 0x200, 0x200)
        w = d["window"]
        self.assertEqual(w["style"] & 0x02CA0000, 0x02CA0000)
        self.assertEqual(w["style"] & 0x00050000, 0)  # neither resizable nor maximisable
        self.assertEqual(w["exstyle"] & 0x10000, 0x10000)
        # Centred on the screen.
        sx, sy = w["screen"]
        ox, oy, ow, oh = w["outer"]
        self.assertEqual((ox, oy), ((sx - ow) // 2, (sy - oh) // 2))

    def test_96_dpi_with_and_without_banner(self):
        display.set_dpi(96)
        self.check_layout(self.host().dump(), 1.0)
        h = self.host(exe=g.HOST_NOBANNER)
        d = h.dump()
        self.check_layout(d, 1.0, banner=False)
        self.assertEqual(d["controls"]["101"]["y"], 18)
        self.assertIn("banner: ", h.stderr())

    def test_144_dpi(self):
        display.set_dpi(144)
        try:
            d = self.host().view(Stage=StageSignIn, Title="Přihlášení", Code="ABCD-1234")
            self.check_layout(d, 1.5)
            self.assertEqual(d["window"]["client"], [840, 627])
            self.assertEqual(d["controls"]["101"]["font"]["height"], -30)
            code = d["controls"]["103"]
            self.assertEqual((code["x"], code["y"], code["w"], code["h"]), (36, 330, 768, 84))
        finally:
            display.set_dpi(96)

    def test_the_banner_is_painted_at_96_and_144_dpi(self):
        # The strip on screen, scaled down to a coarse grid, against the picture the
        # program carries scaled the same way: stretching and smoothing differ only a little.
        picture = os.path.join(g.SRC, "res", "banner.jpg")
        want = g.grid(picture)
        try:
            for dpi, scale in ((96, 1.0), (144, 1.5)):
                with self.subTest(dpi=dpi):
                    display.set_dpi(dpi)
                    h = self.host()
                    d = h.view(Stage=StageReady, Title="Hra je připravená")
                    x, y = d["window"]["origin"]
                    strip = (x, y, int(560 * scale + 0.5), int(100 * scale + 0.5))
                    shot = os.path.join(g.WORK, f"banner-{dpi}.png")

                    def painted():
                        display.screenshot(shot, strip)
                        return g.grid_distance(g.grid(shot), want) < 10
                    try:
                        g.poll(painted, what="the banner on screen")
                    finally:
                        h.stop()
        finally:
            display.set_dpi(96)

    def test_120_and_72_dpi(self):
        # 418 × 1.25 is 522.5, which rounds up; a system below 96 DPI is not shrunk.
        try:
            for dpi, scale, client in ((120, 1.25, [700, 523]), (72, 1.0, [560, 418])):
                with self.subTest(dpi=dpi):
                    display.set_dpi(dpi)
                    h = self.host()
                    d = h.dump()
                    self.assertEqual(d["window"]["client"], client)
                    self.check_layout(d, scale)
                    h.stop()
        finally:
            display.set_dpi(96)


class PreloadStatus(WindowTest):
    NEXT, GAME = "2026.12.24.1", "2026.12.20.1"

    def test_the_next_release_on_the_status_line_fits_at_96_and_144_dpi(self):
        # Every text the pre-load shows stands on the one status line in place of the
        # account, whole: a longer one would wrap out of the line's height and be cut.
        texts = [("progress", f"Další verze {self.NEXT}: staženo 45 %"),
                 ("ready", f"Další verze {self.NEXT} je připravená"),
                 ("no-room", f"Další verze {self.NEXT} se stáhne až v den vydání (málo místa na disku)"),
                 ("failed", f"Další verze {self.NEXT} se dostáhne při příštím spuštění")]
        try:
            for dpi in (96, 144):
                display.set_dpi(dpi)
                h = self.host()
                h.view(Stage=StageReady, Title="Hra je připravená", Detail="Všechny soubory jsou aktuální.",
                       Account="Šárka Nováková", Release=self.GAME, CanPlay=True)
                for name, text in texts:
                    with self.subTest(dpi=dpi, text=name):
                        d = h.view(Preload=text)
                        status = d["controls"]["107"]
                        self.assertEqual((status["visible"], status["text"]),
                                         (True, f"{text} · hra {self.GAME} · updater {VERSION}"))
                        time.sleep(0.3)  # the control paints after the render has returned
                        display.screenshot(os.path.join(g.WORK, f"preload-{name}-{dpi}.png"), d["window"]["outer"])
                        width, height = status["textSize"]
                        self.assertTrue(width <= status["w"] and height <= status["h"],
                                        f"the status line is cut: the text takes {width}×{height} px")
                        # The game stays playable meanwhile.
                        for control, label in ((108, "Hrát"), (109, "Opravit instalaci"), (110, "Zavřít")):
                            c = d["controls"][str(control)]
                            self.assertEqual((c["visible"], c["enabled"], c["text"]), (True, True, label))
                h.stop()
        finally:
            display.set_dpi(96)


class Player(WindowTest):
    def type_into(self, h, control, text):
        h.click(control)
        g.poll(lambda: h.dump().get("focus") == control, what=f"focus on {control}")
        display.xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        display.xdotool("type", "--delay", "20", text)
        g.poll(lambda: h.dump()["controls"][str(control)]["text"] == text, what="the typed text")

    def test_install_with_a_typed_folder(self):
        h = self.host("--install", "--dir", "C:\\Hry\\Tarnok")
        self.assertEqual(h.dump()["window"]["caption"], "Instalace Tarnoku")
        d = g.poll(lambda: (lambda d: d if shown(d)[108] == (True, "Instalovat") else None)(h.dump()),
                   what="the install stage")
        self.assertEqual(shown(d)[104], (True, "C:\\Hry\\Tarnok"))
        target = os.path.join(g.fresh_dir("install"), "nova")
        # Spaces and a trailing backslash are trimmed and cleaned away.
        self.type_into(h, 104, "  " + g.wine_path(target) + "\\  ")
        # Renders of the same proposal keep what the player typed.
        h.view(Title="Instalace Tarnoku (znovu)")
        self.assertEqual(shown(h.dump())[104][1], "  " + g.wine_path(target) + "\\  ")
        h.click(108)
        self.assertEqual(h.next("install")["dir"], g.wine_path(target))
        d = g.poll(lambda: (lambda d: d if shown(d)[101][1] == "Instalace se nepovedla" else None)(h.dump()),
                   what="the failed install")
        self.assertEqual(shown(d)[102][1], "zkušební instalace do " + g.wine_path(target) + " skončila chybou")
        self.assertEqual(shown(d)[108], (True, "Instalovat"))

        # This window now holds the folder: a second window may not install there.
        other = self.host("--install")
        g.poll(lambda: shown(other.dump())[108] == (True, "Instalovat"), what="the second install stage")
        self.type_into(other, 104, g.wine_path(target).lower())
        other.click(108)
        box = other.answer(IDOK)
        self.assertEqual((box["caption"], box["text"]),
                         ("Instalace Tarnoku", "Do této složky teď instaluje nebo aktualizuje jiné okno Tarnok Updateru."))
        self.assertEqual(other.events_of("install"), [])

    def test_install_refusals_and_the_foreign_folder_question(self):
        h = self.host("--install")
        g.poll(lambda: shown(h.dump())[108] == (True, "Instalovat"), what="the install stage")
        self.type_into(h, 104, "Hry\\Tarnok")
        h.click(108)
        box = h.answer(IDOK)
        self.assertEqual(box["caption"], "Instalace Tarnoku")
        self.assertIn("písmenem disku", box["text"])

        foreign = g.fresh_dir("foreign")
        with open(os.path.join(foreign, "uo.cfg"), "w") as f:
            f.write("jiný shard\n")
        self.type_into(h, 104, g.wine_path(foreign))
        h.click(108)
        box = h.answer(IDNO)
        self.assertTrue(box["text"].startswith("Ve složce\n" + g.wine_path(foreign) + "\nuž jsou jiné soubory"))
        self.assertTrue(box["text"].endswith("Přesto instalovat sem?"))
        self.assertEqual(h.events_of("install"), [])
        self.assertEqual(shown(h.dump())[108], (True, "Instalovat"))
        h.click(108)
        h.answer(IDYES)
        self.assertEqual(h.next("install")["dir"], g.wine_path(foreign))

    def test_retry_repair_and_keyboard(self):
        h = self.host()
        self.assertFalse(h.next("pass")["repair"])  # the first pass needs no action
        h.view(Stage=StageFailed, Title="Nepovedlo se", CanPlay=False)
        h.click(108)
        self.assertFalse(h.next("pass")["repair"])
        h.view(Stage=StageReady, Title="Připraveno", CanPlay=False)
        h.click(109)
        self.assertTrue(h.next("pass")["repair"])
        # The keyboard: Tab and Shift+Tab move between the visible buttons, Space presses
        # the focused one.
        focus = lambda want: g.poll(lambda: h.dump().get("focus") == want, what=f"focus on {want}")  # noqa: E731
        focus(109)  # the click focused it
        display.xdotool("key", "Tab")
        focus(110)
        display.xdotool("key", "Escape")
        display.xdotool("key", "shift+Tab")
        focus(109)
        display.xdotool("key", "space")
        self.assertTrue(h.next("pass")["repair"])
        # Hiding the focused button hands the focus on to the first visible one. Enter and
        # Esc belong to the dialog manager (no button of their own) and close nothing.
        h.view(Stage=StageFailed, Title="Zase nic", CanPlay=False)
        focus(108)
        display.xdotool("key", "Return", "Escape", "space")
        self.assertFalse(h.next("pass")["repair"])
        self.assertEqual(h.events_of("exit"), [])

    def test_the_folder_browser_changes_only_the_field(self):
        # Cancelled, the browser leaves the field alone; a choice fills only the field, and
        # the view's folder follows when Install is pressed.
        start = "C:\\Hry\\Tarnok"
        h = self.host("--install", "--dir", start)
        g.poll(lambda: shown(h.dump())[108] == (True, "Instalovat"), what="the install stage")
        for key in ("Escape", "Return"):
            with self.subTest(key=key):
                h.click(105)
                g.poll(lambda: h.dump()["boxes"], what="the folder browser")
                display.screenshot(os.path.join(g.WORK, f"browser-{key}.png"))
                display.xdotool("key", "--clearmodifiers", key)
                g.poll(lambda: not h.dump()["boxes"], what="the browser to close")
                d = h.dump()
                if key == "Escape":
                    self.assertEqual(shown(d)[104], (True, start))
                else:
                    chosen = shown(d)[104][1]
                    self.assertNotEqual(chosen, start)
                    self.assertTrue(chosen.lower().endswith("\\tarnok"), chosen)
                self.assertEqual(d["viewDir"], start)
        # A render of the unchanged view keeps the player's choice in the field.
        self.assertEqual(shown(h.view(Title="Instalace Tarnoku"))[104][1], chosen)
        h.click(108)
        self.assertEqual(h.next("install")["dir"], chosen)
        self.assertEqual(h.dump()["viewDir"], chosen)

    def test_play(self):
        game = g.fresh_dir("game")
        h = self.host("--dir", g.wine_path(game))
        # Without Client.exe the start fails and the window stays.
        h.view(Stage=StageReady, Title="Připraveno", CanPlay=True, Dir=g.wine_path(game))
        h.click(108)
        box = h.answer(IDOK)
        self.assertEqual(box["caption"], "Tarnok")
        self.assertTrue(box["text"].startswith("Hru nejde spustit: "), box["text"])
        self.assertTrue(h.dump()["window"])
        # The failed stage offers Play as its second button.
        shutil.copy(g.HOST, os.path.join(game, "Client.exe"))
        h.view(Stage=StageFailed, Title="Nepovedlo se", CanPlay=True)
        h.click(109)
        e = h.wait_exit()
        self.assertEqual((e["code"], e["cancelled"]), (0, True))
        g.poll(lambda: os.path.exists(os.path.join(game, "played")), what="the game to start")


class Closing(WindowTest):
    def test_close_while_writing_and_while_working(self):
        h = self.host()
        h.view(Stage=StageReady, Title="Zapisuji soubory")
        h.writing(True)
        h.click(110)
        box = h.answer(IDOK)
        self.assertEqual((box["caption"], box["text"]),
                         ("Tarnok Updater", "Právě se zapisují soubory hry, chvilku počkej, než to doběhne."))
        self.assertEqual([b["id"] for b in box["buttons"]], [IDOK])
        h.writing(False)
        h.view(Stage=StageWorking, Title="Stahuji", Total=0)
        h.click(110)
        h.box()
        self.assertFalse(h.dump()["window"]["enabled"])  # the question belongs to the window
        box = h.answer(IDNO)
        self.assertEqual((box["caption"], box["text"]),
                         ("Tarnok Updater", "Přerušit? Stahování příště naváže tam, kde skončilo."))
        self.assertTrue(h.dump()["window"])
        self.assertEqual(h.events_of("exit"), [])
        # The title bar's close asks the same question; Yes ends the program.
        display.xdotool("key", "alt+F4")
        h.answer(IDYES)
        e = h.wait_exit()
        self.assertEqual((e["code"], e["cancelled"]), (0, True))

    def test_close_in_other_stages_needs_no_question(self):
        for stage in (StageReady, StageFailed, StageSignIn):
            with self.subTest(stage=stage):
                h = self.host()
                h.view(Stage=stage, Title="Konec")
                h.click(110)
                e = h.wait_exit()
                self.assertEqual((e["code"], e["cancelled"]), (0, True))

    def test_window_closes_when_the_controller_ends(self):
        # The controller's loop ends by itself (as after a self-update relaunch): the
        # window closes without a question, even while working.
        h = self.host()
        h.next("pass")
        h.view(Stage=StageWorking, Title="Aktualizuji updater")
        h.send_end()
        e = h.wait_exit()
        self.assertEqual(e["code"], 0)
        self.assertEqual([x for x in h.history if x.get("event") == "dump" and x["boxes"]], [])

class ClosingWhileWriting(WindowTest):
    """A quit that meets a replacement or the install step under way waits for it: the
    program never ends in the middle of writing, and the window closes by itself after."""

    NOTICE = ("Tarnok Updater", "Právě se zapisují soubory hry, chvilku počkej, než to doběhne.")

    def notice(self, h):
        box = h.box()
        self.assertEqual((box["caption"], box["text"]), self.NOTICE)
        self.assertEqual([b["id"] for b in box["buttons"]], [IDOK])

    def still_running(self, h):
        d = h.dump()
        self.assertTrue(d and d["window"], f"the window closed during the step; events {h.log()}")
        self.assertEqual(h.events_of("exit"), [])

    def ends_after(self, h, marker):
        e = h.wait_exit()
        self.assertEqual((e["code"], e["cancelled"]), (0, True))
        kinds = [x["event"] for x in h.log()]
        self.assertLess(kinds.index(marker), kinds.index("exit"), kinds)

    def test_yes_waits_for_writing_that_began_during_the_question(self):
        # The notice answered, or left open until the writing ends.
        for answered in (True, False):
            with self.subTest(answered=answered):
                h = self.host("--writing-pass")
                h.next("pass")
                h.view(Stage=StageWorking, Title="Stahuji", Total=0)
                h.click(110)
                self.assertEqual(h.box()["text"], "Přerušit? Stahování příště naváže tam, kde skončilo.")
                h.writing(True)
                self.assertTrue(h.next("writing")["begun"])
                h.answer(IDYES)
                self.notice(h)
                self.still_running(h)
                if answered:
                    h.answer(IDOK)
                    self.still_running(h)
                h.writing(False)
                self.ends_after(h, "written")

    def test_closing_during_the_install_waits_for_the_install_step(self):
        # The install step cannot be stopped, so there is no question: the notice, then
        # the window closes once the step has returned, and no pass follows.
        for n, (close, answered) in enumerate(((lambda h: h.click(110), True),
                                               (lambda h: display.xdotool("key", "alt+F4"), False))):
            with self.subTest(answered=answered):
                target = os.path.join(g.fresh_dir(f"held-install-{n}"), "Tarnok")
                h = self.host("--hold-install", "--dir", g.wine_path(target))
                g.poll(lambda: shown(h.dump())[108] == (True, "Instalovat"), what="the install stage")
                h.click(108)
                self.assertEqual(h.next("install")["dir"], g.wine_path(target))
                g.poll(lambda: shown(h.dump())[101] == (True, "Instaluji"), what="the install under way")
                close(h)
                self.notice(h)
                self.still_running(h)
                if answered:
                    h.answer(IDOK)
                    self.still_running(h)
                h.finish_install()
                self.ends_after(h, "installed")
                self.assertEqual(h.events_of("pass"), [])


class CannotCreate(WindowTest):
    def test_a_window_that_cannot_be_made_is_an_error_with_exit_code_2(self):
        h = self.host("--class-taken", window=False)
        box = h.box()
        prefix = "Okno nejde vytvořit: "
        self.assertEqual(box["caption"], "Tarnok Updater")
        self.assertTrue(box["text"].startswith(prefix), box["text"])
        why = box["text"][len(prefix):]
        self.assertTrue(why and why == why.strip(), repr(why))  # the system's text, trimmed
        self.assertEqual([b["id"] for b in box["buttons"]], [IDOK])
        self.assertNotIn("window", h.dump())
        h.answer(IDOK)
        self.assertEqual(h.wait_exit()["code"], 2)
        self.assertIn("window: " + why, h.stderr())
        self.assertEqual(h.events_of("pass"), [])


class Questions(WindowTest):
    def test_the_controllers_questions(self):
        # The worker's questions have no owner: the window stays usable meanwhile.
        h = self.host()
        h.view(Stage=StageWorking, Title="Kontroluji instalaci")
        for button, yes in ((IDNO, False), (IDYES, True)):
            with self.subTest(yes=yes):
                h.ask("Tarnok Updater", "Obnovit chráněnou kopii updateru?")
                box = h.box()
                self.assertEqual((box["caption"], box["text"]), ("Tarnok Updater", "Obnovit chráněnou kopii updateru?"))
                self.assertEqual(sorted(b["id"] for b in box["buttons"]), [IDYES, IDNO])
                d = h.view(Title="Stále pracuji")
                self.assertTrue(d["window"]["enabled"])
                self.assertEqual(shown(d)[101], (True, "Stále pracuji"))
                h.answer(button)
                self.assertEqual(h.next("answer")["yes"], yes)


SPEEDS = ["bez omezení", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s"]


def speed_menu(d):
    """The system menu's speed submenu as (text, checked, radio) items."""
    subs = [m for m in d["sysmenu"] if m["text"] == "Rychlost stahování"]
    assert len(subs) == 1, d["sysmenu"]
    return [(i["text"], i["checked"], i["radio"]) for i in subs[0]["items"]]


def remembered():
    """LimitRate under the player's key, as `reg query` shows it; None when absent."""
    out = display.run("wine", "reg", "query", r"HKCU\Software\Tarnok\Updater", "/v", "LimitRate",
                      check=False).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == "LimitRate":
            return parts[1], int(parts[2], 16)
    return None


class SpeedLimit(WindowTest):
    def choose(self, h, index):
        """Alt+Space, the last item of the system menu (the speeds), then the item by index."""
        display.xdotool("key", "alt+space")
        g.poll(lambda: h.dump()["menus"] >= 1, what="the system menu")
        display.xdotool("key", "End", "Right")
        g.poll(lambda: h.dump()["menus"] >= 2, what="the speed submenu")
        display.xdotool("key", *(["Down"] * index), "Return")
        g.poll(lambda: h.dump()["menus"] == 0, what="the menus to close")

    def test_the_system_menu_sets_and_remembers_the_limit(self):
        display.run("wine", "reg", "delete", r"HKCU\Software\Tarnok\Updater", "/v", "LimitRate", "/f", check=False)
        h = self.host()
        d = h.view(Stage=StageWorking, Title="Stahuji soubory hry", Done=1, Total=10)
        layout = {k: (c["x"], c["y"], c["w"], c["h"], c["text"]) for k, c in d["controls"].items()}
        self.assertEqual(d["limit"], 0)
        self.assertEqual(speed_menu(d), [(t, i == 0, True) for i, t in enumerate(SPEEDS)])
        # The window's keyboard: a click on the banner, as a player would.
        x, y = d["window"]["origin"]
        display.click(x + 280, y + 50)
        self.choose(h, 1)
        d = h.dump()
        self.assertEqual(d["limit"], 1 << 20)
        self.assertEqual(speed_menu(d), [(t, i == 1, True) for i, t in enumerate(SPEEDS)])
        self.assertEqual(remembered(), ("REG_DWORD", 1 << 20))
        # Nothing else of the window changed, and the work goes on.
        self.assertEqual({k: (c["x"], c["y"], c["w"], c["h"], c["text"]) for k, c in d["controls"].items()}, layout)
        self.assertEqual(h.events_of("exit"), [])
        h.stop()

        # The next start begins with the remembered choice; "bez omezení" lifts it again.
        h = self.host()
        d = h.dump()
        self.assertEqual(d["limit"], 1 << 20)
        self.assertEqual(speed_menu(d), [(t, i == 1, True) for i, t in enumerate(SPEEDS)])
        x, y = d["window"]["origin"]
        display.click(x + 280, y + 50)
        self.choose(h, 4)
        self.assertEqual(h.dump()["limit"], 10 << 20)
        self.assertEqual(remembered(), ("REG_DWORD", 10 << 20))
        self.choose(h, 0)
        d = h.dump()
        self.assertEqual(d["limit"], 0)
        self.assertEqual(speed_menu(d)[0], ("bez omezení", True, True))
        self.assertEqual(remembered(), ("REG_DWORD", 0))

    def test_a_remembered_value_of_either_width(self):
        # A QWORD (or a rate no menu item offers) is used as it is, with no item checked;
        # one so small that it would hold every download for ever is raised to 64 KiB/s.
        for kind, value, limit, checked in (("REG_QWORD", 3 << 20, 3 << 20, None),
                                            ("REG_DWORD", 2 << 20, 2 << 20, 2),
                                            ("REG_DWORD", 1, 64 << 10, None),
                                            ("REG_SZ", "1048576", 0, 0)):
            with self.subTest(kind=kind):
                display.run("wine", "reg", "add", r"HKCU\Software\Tarnok\Updater", "/v", "LimitRate", "/t", kind,
                            "/d", str(value), "/f")
                h = self.host()
                d = h.dump()
                self.assertEqual(d["limit"], limit)
                self.assertEqual([c for _, c, _ in speed_menu(d)], [i == checked for i in range(len(SPEEDS))])
                h.stop()
        display.run("wine", "reg", "delete", r"HKCU\Software\Tarnok\Updater", "/v", "LimitRate", "/f", check=False)


class TaskbarButton(WindowTest):
    def states(self, h):
        return [(e["kind"], e["done"]) for e in h.events_of("taskbar")]

    def test_the_button_follows_the_progress_bar(self):
        h = self.host()
        h.next("pass")
        # The window starts working without a measure: the marquee, on the button too.
        self.assertEqual(self.states(h), [("indeterminate", 0)])
        steps = [
            (dict(Stage=StageWorking, Title="Kontroluji", Done=0, Total=0), None),
            (dict(Title="Stahuji", Done=512 * MiB, Total=GiB), ("normal", 500)),
            (dict(Done=GiB - 1), ("normal", 999)),
            (dict(Stage=StageFailed, Title="Nepovedlo se", Total=0), ("error", 0)),
            (dict(Stage=StageWorking, Title="Znovu", Total=0), ("indeterminate", 0)),
            (dict(Stage=StageReady, Title="Hotovo"), ("none", 0)),
            (dict(Stage=StageSignIn, Title="Přihlášení", Code="AB-12"), None),
            (dict(Stage=StageInstall, Title="Instalace"), None),
        ]
        for view, want in steps:
            with self.subTest(view=view):
                before = len(self.states(h))
                h.view(**view)
                got = self.states(h)[before:]
                self.assertEqual(got, [want] if want else [])
        # The same progress again is no new call.
        h.view(Stage=StageWorking, Title="Stahuji", Done=1, Total=1000)
        before = len(self.states(h))
        h.view(Detail="jiný soubor")
        self.assertEqual(self.states(h)[before:], [])

    def test_a_pass_that_ends_in_the_background_flashes_the_button(self):
        h = self.host()
        h.view(Stage=StageWorking, Title="Stahuji", Total=0)
        self.assertTrue(h.dump()["foreground"])
        h.view(Stage=StageReady, Title="Hotovo")
        self.assertEqual(h.events_of("flash"), [])
        # Another window takes the foreground; the next pass ends, in either way.
        other = self.host()
        g.poll(lambda: not h.dump()["foreground"], what="the first window in the background")
        for n, end in enumerate((StageFailed, StageReady), 1):
            h.view(Stage=StageWorking, Title="Znovu", Total=0)
            self.assertEqual(len(h.events_of("flash")), n - 1)
            h.view(Stage=end, Title="Konec")
            self.assertEqual(len(h.events_of("flash")), n)
        # Ending work that was no pass, or staying ready, does not flash.
        h.view(Stage=StageReady, Title="Pořád hotovo")
        h.view(Stage=StageInstall, Title="Instalace")
        self.assertEqual(len(h.events_of("flash")), 2)
        other.stop()


class Program(WindowTest):
    def test_the_program_opens_its_window_without_cli(self):
        # Started from a download folder, the program offers the install in its window;
        # Alt+F4 there closes it at once with exit code 0.
        folder = g.fresh_dir("setup")
        exe = os.path.join(folder, "TarnokSetup.exe")
        shutil.copy(g.PROGRAM, exe)
        p = subprocess.Popen(["wine", exe], env=display.env, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        wid = g.poll(lambda: display.run("xdotool", "search", "--name", "^Instalace Tarnoku$",
                                         check=False).stdout.decode().split(), what="the install window")[0]
        # A click on the banner gives the window the keyboard (there is no window manager).
        display.xdotool("mousemove", "--sync", "--window", wid, 280, 60)
        display.xdotool("click", "1")
        display.xdotool("key", "alt+F4")
        self.assertEqual(p.wait(g.LONG), 0)


class RealProgram(WindowTest):
    """Runs the real program against the development site."""

    PUBLISH = os.environ.get("TARNOK_PUBLISH") or os.path.join(g.SRC, "build", "native", "tools", "publish",
                                                               "tarnok-publish")

    def site(self, release, *extra):
        port_file = os.path.join(release, "..", "url")
        if os.path.exists(port_file):
            os.remove(port_file)
        site = subprocess.Popen([sys.executable, os.path.join(g.SRC, "tools", "devsite", "devsite.py"),
                                 "--release", release, "--port", "0", "--port-file", port_file, "--auto-confirm",
                                 "--interval", "1", "--max-lifetime", "600", *extra],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (site.terminate(), site.wait(10)))
        def address():
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return f.read().strip()
        return site, g.poll(address, what="the site")

    @staticmethod
    def logs():
        return glob.glob(os.path.join(g.PREFIX, "drive_c", "users", "*", "AppData", "Local", "Tarnok", "updater.log"))

    def log(self):
        text = ""
        for path in self.logs():
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text


class LimitedDownload(RealProgram):
    """The real program against the development site: a download under the remembered
    limit runs on slowly, and lifting the limit in the system menu lets the same
    download finish. The site's own byte count shows it; nothing here is timed."""

    def sent(self, url):
        """The bytes the site's open connections have delivered, as the kernel counts them."""
        port = url.rsplit(":", 1)[1]
        out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        return sum(int(w.split(":")[1]) for w in out.split() if w.startswith("bytes_acked:"))

    def blob_requests(self, url):
        with urllib.request.urlopen(url + "/_dev/session/default", timeout=10) as r:
            return [q for q in json.loads(r.read())["requests"] if "/blob/" in q["path"]]

    def test_lifting_the_limit_speeds_up_the_running_download(self):
        self.assertTrue(os.path.exists(self.PUBLISH), "the native tarnok-publish is built first")
        work = g.fresh_dir("limited")
        source = os.path.join(work, "v1")
        os.makedirs(source)
        size = 48 << 20  # incompressible: the blob is as large, far beyond the buffers on the way
        with open(os.path.join(source, "Client.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(size))
        release = os.path.join(work, "release")
        subprocess.run([self.PUBLISH, "build", "--key", os.path.join(g.SRC, "keys", "dev-release.key"),
                        "--version", "2026.12.20.1", "--out", release, source], check=True, stdout=subprocess.DEVNULL)
        site, url = self.site(release)
        key = r"HKCU\Software\Tarnok\Updater"
        display.run("wine", "reg", "add", key, "/v", "LimitRate", "/t", "REG_DWORD", "/d", str(1 << 20), "/f")
        self.addCleanup(display.run, "wine", "reg", "delete", key, "/v", "LimitRate", "/f", check=False)
        for log in self.logs():
            os.remove(log)

        game = os.path.join(work, "game")
        p = subprocess.Popen(["wine", g.PROGRAM, "--dir", g.wine_path(game), "--site", url],
                             env=dict(display.env, TARNOK_NO_BROWSER="1"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        g.poll(lambda: self.blob_requests(url), what="the download to start")
        start, t0 = self.sent(url), time.monotonic()
        g.poll(lambda: self.sent(url) > start + (2 << 20), what="the site to send under the limit")
        limited = self.sent(url)
        # Still far from the whole blob: at loopback speed it would long be done.
        self.assertLess(limited, size)
        print(f"\nlimited: {(limited - start) / (time.monotonic() - t0) / (1 << 20):.2f} MiB/s at the site",
              file=sys.stderr)

        # The player lifts the limit in the system menu of the running window.
        wid = g.poll(lambda: display.run("xdotool", "search", "--name", "^Tarnok Updater$",
                                         check=False).stdout.decode().split(), what="the window")[0]

        def lift():
            display.xdotool("mousemove", "--sync", "--window", wid, 280, 60)
            display.xdotool("click", "1")
            display.xdotool("key", "Escape", "alt+space")
            time.sleep(0.5)
            display.xdotool("key", "End", "Right")
            time.sleep(0.5)
            display.xdotool("key", "Home", "Return")
            return g.poll(lambda: "download limit: none (chosen in the window)" in self.log(), timeout=10,
                          what="the choice")
        g.poll(lambda: self.try_once(lift), what="the limit lifted")
        self.assertEqual(display.run("wine", "reg", "query", key, "/v", "LimitRate").stdout.split()[-1], b"0x0")

        # The same download runs on to its end: the game is there, from one request.
        state = os.path.join(game, "tarnok-updater.json")
        def installed():
            if os.path.exists(state):
                with open(state) as f:
                    return json.load(f).get("release") == "2026.12.20.1"
        g.poll(installed, what="the release installed")
        self.assertEqual(len(self.blob_requests(url)), 1)
        with open(os.path.join(game, "Client.exe"), "rb") as f, open(os.path.join(source, "Client.exe"), "rb") as w:
            self.assertTrue(f.read() == w.read())
        display.xdotool("mousemove", "--sync", "--window", wid, 280, 60)
        display.xdotool("click", "1")
        display.xdotool("key", "alt+F4")
        self.assertEqual(p.wait(g.LONG), 0)

    @staticmethod
    def try_once(fn):
        try:
            return fn()
        except AssertionError:
            return False


def files_of(root, skip=()):
    """Relative path -> SHA-256 of every file under root, but those named in skip."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
            if rel.split("/")[0] not in skip:
                with open(os.path.join(dirpath, name), "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


class Preloading(RealProgram):
    """The real program's window pre-loads the release that the installed one announces.
    The site holds the next release's large content back for a while (a stall after its
    first bytes), so that the player can act while the pre-load is under way."""

    GAME, NEXT = "2026.12.20.1", "2026.12.24.1"
    BELOW_NORMAL = 0x4000
    HELD = 64 << 10  # bytes of the large content sent before the stall
    # What the window leaves beside the release: its record, the pre-load, the game's mark.
    BESIDE = ("tarnok-updater.json", ".tarnok-preload", "played")

    @classmethod
    def setUpClass(cls):
        cls.work = g.fresh_dir("preloading")
        with open(g.HOST, "rb") as f:
            client = f.read()  # the host stands in for the game: it leaves "played" where it starts
        one = {"Client.exe": client, "data/map.mul": os.urandom(64 << 10),
               "notes.txt": "Podzim na hradbách.\n".encode()}
        two = dict(one, **{"data/winter.mul": os.urandom(512 << 10), "notes.txt": "Sníh na hradbách.\n".encode()})
        releases = []
        for name, files, version in (("v1", one, cls.GAME), ("v2", two, cls.NEXT)):
            source = os.path.join(cls.work, name)
            for rel, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(source, rel)), exist_ok=True)
                with open(os.path.join(source, rel), "wb") as f:
                    f.write(data)
            out = os.path.join(cls.work, "rel-" + name)
            subprocess.run([cls.PUBLISH, "build", "--key", os.path.join(g.SRC, "keys", "dev-release.key"),
                            "--version", version, "--out", out, source], check=True, stdout=subprocess.DEVNULL)
            releases.append(out)
        cls.v1 = os.path.join(cls.work, "v1")
        cls.rel1 = releases[0]
        subprocess.run([cls.PUBLISH, "announce", "--key", os.path.join(g.SRC, "keys", "dev-release.key"),
                        "--next", releases[1], cls.rel1], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.rel1, "release.json")) as f:
            announced = json.loads(base64.b64decode(json.load(f)["payload"]))["next"]
        cls.next = {f["path"]: f["sha256"] for f in announced["files"]}
        assert set(cls.next) == {"data/winter.mul", "notes.txt"}, cls.next

    def start(self, stall):
        """The window on a fresh game folder, with a spy on it; the large content of the
        next release stalls for the given seconds."""
        faults = os.path.join(self.work, self._testMethodName + "-faults.json")
        with open(faults, "w") as f:
            json.dump({"blob/" + self.next["data/winter.mul"]: {"stall": stall, "stall_after": self.HELD}}, f)
        _, self.url = self.site(self.rel1, "--faults", faults)
        for log in self.logs():
            os.remove(log)
        self.game = os.path.join(g.fresh_dir("preloading-" + self._testMethodName), "Tarnok")
        p = subprocess.Popen(["wine", g.PROGRAM, "--dir", g.wine_path(self.game), "--site", self.url],
                             env=dict(display.env, TARNOK_NO_BROWSER="1"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p, self.host("--spy", window=False)

    def status(self, p, spy, what):
        """Waits until the visible window's status line shows the pre-load text matching
        `what`; returns the dump. The ready stage's buttons stay usable all along."""
        line = re.compile(what + re.escape(f" · hra {self.GAME} · updater {VERSION}"))

        def shown():
            if p.poll() is not None:
                raise AssertionError(f"the program ended ({p.returncode}); log:\n{self.log()}")
            d = spy.dump()
            if d.get("boxes"):
                raise AssertionError(f"a message box: {d['boxes']}")
            if d.get("window", {}).get("visible") and line.fullmatch(d["controls"]["107"]["text"]):
                return d
        d = g.poll(shown, what=f"the status line {what!r}")
        for control, label in ((108, "Hrát"), (109, "Opravit instalaci"), (110, "Zavřít")):
            c = d["controls"][str(control)]
            self.assertEqual((c["visible"], c["enabled"], c["text"]), (True, True, label))
        return d

    def under_way(self, p, spy):
        """The pre-load under way: the progress shown and the small content in."""
        d = self.status(p, spy, re.escape(f"Další verze {self.NEXT}: staženo ") + r"\d{1,2} %")
        g.poll(lambda: self.preloaded("notes.txt"), what="the small content pre-loaded")
        return d

    def preloaded(self, path):
        """Whether the next release's content of path lies checked in the pre-load folder."""
        sha = self.next[path]
        raw = os.path.join(self.game, ".tarnok-preload", sha[:2], sha + ".raw")
        if not os.path.exists(raw):
            return False
        with open(raw, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha, raw)
        return True

    def assertKeptWhatArrived(self):
        """The small content whole, and of the large one the bytes sent before the stall."""
        self.assertTrue(self.preloaded("notes.txt"))
        self.assertFalse(self.preloaded("data/winter.mul"))
        sha = self.next["data/winter.mul"]
        with open(os.path.join(self.game, ".tarnok-preload", sha[:2], sha + ".gz.part"), "rb") as part, \
                open(os.path.join(self.rel1, "blobs", sha + ".gz"), "rb") as blob:
            self.assertTrue(part.read() == blob.read(self.HELD), "the partial download is kept as it arrived")

    def assertRelease1(self):
        self.assertEqual(files_of(self.game, skip=self.BESIDE), files_of(self.v1))
        with open(os.path.join(self.game, "tarnok-updater.json")) as f:
            self.assertEqual(json.load(f)["release"], self.GAME)

    def press(self, d, control):
        c = d["controls"][str(control)]
        display.click(c["cx"], c["cy"])

    def played(self, p, spy):
        """Presses Play during the pre-load: the game starts and the window goes, while
        the process stays, below normal priority."""
        self.press(self.under_way(p, spy), 108)
        g.poll(lambda: os.path.exists(os.path.join(self.game, "played")), what="the game to start")
        def gone():
            if p.poll() is not None:
                return True
            d = spy.dump()
            return d if d.get("window") and not d["window"]["visible"] else None
        g.poll(gone, what="the window to go")
        self.assertIsNone(p.poll(), "the process ended with the window")
        # The window hides first, and the priority follows.
        g.poll(lambda: spy.dump().get("window", {}).get("priority") == self.BELOW_NORMAL, timeout=10,
               what="below normal priority")
        self.assertFalse(self.preloaded("data/winter.mul"))
        self.assertIn("the game started; the next release's pre-load goes on without the window", self.log())

    def test_the_window_shows_the_preload_and_keeps_the_game(self):
        p, spy = self.start(stall=5)
        self.under_way(p, spy)
        self.assertRelease1()
        self.status(p, spy, re.escape(f"Další verze {self.NEXT} je připravená"))
        self.assertTrue(all(self.preloaded(path) for path in self.next))
        self.assertRelease1()
        self.press(spy.dump(), 110)
        self.assertEqual(p.wait(g.LONG), 0)

    def test_play_leaves_the_preload_to_finish_without_the_window(self):
        p, spy = self.start(stall=12)
        self.played(p, spy)
        self.assertEqual(p.wait(g.LONG), 0)
        log = self.log()
        self.assertLess(log.index("the game started; the next release's pre-load goes on without the window"),
                        log.index(f"preload of release {self.NEXT} complete"))
        self.assertTrue(all(self.preloaded(path) for path in self.next))
        self.assertRelease1()

    def test_another_start_stops_the_background_preload(self):
        p, spy = self.start(stall=40)
        self.played(p, spy)
        second = subprocess.Popen(["wine", g.PROGRAM, "--cli", "--dir", g.wine_path(self.game), "--site", self.url],
                                  env=display.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(lambda: second.poll() is None and second.kill())
        # Long before the site would let the pre-load finish.
        self.assertEqual(p.wait(15), 0)
        out = second.communicate(timeout=g.LONG)[0].decode("utf-8", "replace")
        self.assertEqual(second.returncode, 0, out)
        self.assertIn("Hra je aktuální", out)
        self.assertIn("another start for this folder: the pre-load stops, what arrived is kept", self.log())
        self.assertKeptWhatArrived()
        self.assertRelease1()

    def test_close_stops_the_preload_and_keeps_what_arrived(self):
        p, spy = self.start(stall=40)
        self.press(self.under_way(p, spy), 110)
        self.assertEqual(p.wait(15), 0)
        self.assertIn(f"preload of release {self.NEXT} stopped; what arrived is kept", self.log())
        self.assertKeptWhatArrived()
        self.assertRelease1()

if __name__ == "__main__":
    unittest.main(verbosity=2)
