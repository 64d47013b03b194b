#!/usr/bin/env python3
"""The updater's window under Wine on a private X server: what every stage shows, the
geometry at 96 and 144 DPI, and a player's clicks and keys through xdotool, checked
against what the controller received (see gui_driver.py)."""

import os
import shutil
import subprocess
import sys
import unittest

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
        ]
        for view, line in cases:
            with self.subTest(line=line):
                self.assertEqual(shown(h.view(Stage=StageReady, **view))[107], (True, line))


class Geometry(WindowTest):
    def check_layout(self, d, scale, banner=True):
        px = lambda v: int(v * scale + 0.5)  # noqa: E731
        top = 0 if banner else -100
        table = {101: (24, 118, 512, 32), 102: (24, 156, 512, 58), 103: (24, 220, 512, 56), 104: (24, 228, 400, 26),
                 105: (432, 227, 104, 28), 106: (24, 296, 512, 16), 107: (24, 322, 512, 20),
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
