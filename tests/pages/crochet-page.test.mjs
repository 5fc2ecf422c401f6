// What the main window's hook script changes in the site's pages: the paint signal, the
// program's events relayed as page events, the drop veil, videos played in place, the wheel over
// the site's rows, the sections the window never shows, the engine's menu, and the offline bar.
// The site is https://site.test; its page below records the events it gets and the navigations
// it starts (through the Navigation API, which also stops those that would leave the page).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { ORIGINE_PAGES, ORIGINE_SITE, attendre } from "./soutien.mjs";
import { ORIGINE_AUTRE, avecCrochet } from "./pont-factice.mjs";

const CAS = JSON.parse(readFileSync(new URL("./cas-navigation.json", import.meta.url), "utf8"));

const NOMS_PAGE = ["velk-bureau:etat", "velk-bureau:activites", "velk-bureau:envois",
  "velk-bureau:envoi-fini", "velk-bureau:depot", "velk-bureau:ouverture", "velk-bureau:export",
  "velk-bureau:maj", "velk-bureau:rendus"];
const NOMS_PROGRAMME = ["velk-bureau-etat", "velk-bureau-activites", "velk-bureau-envois",
  "velk-bureau-envoi-fini", "velk-bureau-depot", "velk-bureau-ouverture", "velk-bureau-export",
  "velk-bureau-maj", "velk-bureau:rendus"];

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Site</title>
<style>
  body { background: #16130f; color: #e8743b; font: 18px sans-serif; margin: 40px; }
  .ecouter-rangee { display: flex; gap: 12px; overflow-x: auto; }
  .ecouter-rangee span { flex: 0 0 200px; height: 120px; background: #2a241d; }
</style></head><body>
<h1>Tes projets</h1>
<p id="texte">Un texte du site, sans lien.</p>
<button id="avant">Avant</button>
<div class="ecouter-rangee" id="rangee"><span id="dans-rangee">1</span><span>2</span></div>
<p><a id="sans-href">pas un lien</a> <img id="image" width="20" height="20" alt="">
<input id="champ"> <textarea id="zone"></textarea> <select id="liste"><option>a</option></select>
<span contenteditable="" id="editable-vide">é</span>
<span contenteditable="TRUE"><b id="dans-editable">é</b></span>
<span contenteditable="false" id="non-editable">n</span>
<video id="video"></video> <audio id="audio"></audio></p>
<div id="liens"></div>
<script>
  window.vus = { evenements: [], navigations: [], roues: 0, touches: 0 };
  navigation.addEventListener("navigate", (e) => {
    vus.navigations.push({ url: e.destination.url, type: e.navigationType,
      document: !e.destination.sameDocument });
    if (!e.destination.sameDocument && e.cancelable) e.preventDefault();
  });
  window.annulerLecture = false;
  for (const nom of ${JSON.stringify([...NOMS_PAGE, "velk-bureau:lire-video", "velk:audio-exclusif"])}) {
    window.addEventListener(nom, (e) => {
      vus.evenements.push({ nom, detail: e.detail, bulles: e.bubbles, annulable: e.cancelable });
      if (nom === "velk-bureau:lire-video" && window.annulerLecture) e.preventDefault();
    });
  }
  document.getElementById("rangee").addEventListener("wheel", () => { vus.roues += 1; },
    { passive: true });
  document.addEventListener("keydown", () => { vus.touches += 1; });
  // A click in the page: false when something prevented its default action.
  window.cliquer = (element, options = {}) => element.dispatchEvent(new MouseEvent("click",
    { bubbles: true, cancelable: true, button: 0, ...options }));
  window.lien = (href) => {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = href;
    document.getElementById("liens").replaceChildren(a);
    return a;
  };
</script></body></html>`;

const banc = avecCrochet(PAGE);
const page = (options) => banc.page(options);
const vus = (essai) => essai.page.evaluate(() => window.vus);
const dansLaPage = (essai, f, arg) => essai.page.evaluate(f, arg);

test("le signal de peinture part une fois, deux images après le contenu, où que soit la page",
  async () => {
    // [the page, the hook's start-up lines, the signal sent?]
    const cas = [
      ["site", {}, true],
      ["ouverture", {}, true],
      ["autre", {}, true],
      ["site, adresse https", { adresse: "pont" }, true],
      ["site, sans adresse", { adresse: null }, false],
      ["site, adresse vide", { adresse: "" }, false],
    ];
    for (const [nom, lignes, attendu] of cas) {
      const crochet = { ...lignes };
      if (crochet.adresse === "pont") delete crochet.adresse;
      else if (crochet.adresse === undefined) crochet.adresse = "velk-bureau://localhost/";
      const essai = await page({
        crochet, horloge: true,
        adresse: nom === "ouverture" ? `${ORIGINE_PAGES}/ouverture.html`
          : nom === "autre" ? `${ORIGINE_AUTRE}/x` : undefined,
        // The opening page stays while the site does not answer.
        decider: nom === "ouverture" ? () => "coupe" : undefined,
      });
      try {
        const peints = async () => (await essai.echanges()).filter(
          (e) => e.adresse.endsWith("/peint"));
        assert.deepEqual(await peints(), [], nom);
        await essai.page.clock.runFor(16);
        assert.deepEqual(await peints(), [], `${nom} : une image`);
        await essai.page.clock.runFor(16);
        if (!attendu) {
          await essai.page.clock.runFor(1000);
          assert.deepEqual(await peints(), [], nom);
          continue;
        }
        const envoyes = await peints();
        assert.equal(envoyes.length, 1, nom);
        const base = crochet.adresse ?? banc.pont.adresse;
        assert.deepEqual({ ...envoyes[0], etat: undefined },
          { adresse: `${base}peint`, mode: "no-cors", cache: "no-store", etat: undefined }, nom);
        await essai.page.clock.runFor(1000);
        assert.equal((await peints()).length, 1, nom);
        if (base === banc.pont.adresse) {
          await attendre(() => banc.pont.requetes.some((q) => q.chemin === "/peint"), "GET /peint");
        }
      } finally {
        await essai.fermer();
      }
    }
  });

test("les neuf événements du programme arrivent à la page, sans charge vide", async () => {
  const essai = await page();
  try {
    const ecoutes = await essai.page.evaluate(() => window.__VELK_ESSAI__.ecoutes());
    assert.deepEqual(Object.keys(ecoutes).sort(),
      [...NOMS_PROGRAMME, "velk-bureau-survol"].sort());
    assert.ok(Object.values(ecoutes).every((n) => n === 1));

    for (const [i, nom] of NOMS_PROGRAMME.entries()) await essai.emettre(nom, { n: i });
    for (const charge of [null, 0, "", false, undefined]) {
      await essai.emettre("velk-bureau-envois", charge);
    }
    await essai.emettre("velk-bureau-envois", [1]);
    // Not relayed: the veil's own event, and names the script does not know.
    await essai.emettre("velk-bureau-survol", { dedans: false });
    await essai.emettre("velk-bureau-inconnu", { n: 1 });
    const { evenements } = await vus(essai);
    const forme = (nom, detail) => ({ nom, detail, bulles: false, annulable: false });
    assert.deepEqual(evenements, [
      ...NOMS_PAGE.map((nom, i) => forme(nom, nom === "velk-bureau:activites" ? {} : { n: i })),
      ...Array(5).fill(forme("velk-bureau:envois", {})),
      forme("velk-bureau:envois", [1]),
    ]);
  } finally {
    await essai.fermer();
  }
});

test("le voile de dépôt paraît une fois pendant le glisser, et seulement sur le site", async () => {
  const essai = await page();
  try {
    const voile = () => dansLaPage(essai, () => {
      const v = document.querySelectorAll("#velk-bureau-survol");
      if (v.length !== 1) return v.length;
      const s = getComputedStyle(v[0]);
      return { texte: v[0].textContent, dernier: document.body.lastElementChild === v[0],
        position: s.position, z: s.zIndex, pointeur: s.pointerEvents, bord: s.borderTopStyle };
    });
    await essai.emettre("velk-bureau-survol", { dedans: true });
    await essai.emettre("velk-bureau-survol", { dedans: true });
    assert.deepEqual(await voile(), { texte: "Lâche pour envoyer dans VELK", dernier: true,
      position: "fixed", z: "2147483646", pointeur: "none", bord: "dashed" });
    await essai.capture("crochet-voile");
    for (const fin of [{ dedans: false }, null, {}]) {
      await essai.emettre("velk-bureau-survol", { dedans: true });
      await essai.emettre("velk-bureau-survol", fin);
      assert.equal(await voile(), 0, JSON.stringify(fin));
    }
    await essai.emettre("velk-bureau-survol", { dedans: false });
    assert.equal(await voile(), 0);
  } finally {
    await essai.fermer();
  }
  const autre = await page({ origine: ORIGINE_AUTRE });
  try {
    await autre.emettre("velk-bureau-survol", { dedans: true });
    assert.equal(await dansLaPage(autre,
      () => document.querySelectorAll("#velk-bureau-survol").length), 0);
  } finally {
    await autre.fermer();
  }
});

test("la fonction de lecture refuse les identifiants mal formés et laisse le site jouer", async () => {
  const essai = await page();
  try {
    const vu = await dansLaPage(essai, () => {
      const d = Object.getOwnPropertyDescriptor(window, "__VELK_BUREAU_LIRE_VIDEO__");
      const lire = window.__VELK_BUREAU_LIRE_VIDEO__;
      const refus = ["dQw4w9WgXc", "dQw4w9WgXcQQ", "dQw4w9WgX.Q", "dQw4w9WgX Q", "", undefined]
        .map((id) => lire(id, "https://youtu.be/dQw4w9WgXcQ"));
      const avant = window.vus.evenements.length;
      window.annulerLecture = true;
      const pris = lire("dQw4w9WgXcQ", "");
      return { descripteur: [d.writable, d.enumerable, d.configurable], refus, avant, pris,
        lecteurs: document.querySelectorAll("[data-velk-lecteur-video]").length };
    });
    assert.deepEqual(vu, { descripteur: [false, false, false], refus: Array(6).fill(false),
      avant: 0, pris: true, lecteurs: 0 });
    assert.deepEqual((await vus(essai)).evenements, [{ nom: "velk-bureau:lire-video",
      detail: { id: "dQw4w9WgXcQ" }, bulles: false, annulable: true }]);
  } finally {
    await essai.fermer();
  }
});

test("le lecteur du site passe d'abord; s'il refuse, la vidéo part dans le navigateur", async () => {
  const essai = await page();
  try {
    // [what the site's player does, the link given, the POST navigateur expected]
    const cas = [
      ["true", "https://youtu.be/dQw4w9WgXcQ", null],
      ["false", "https://youtu.be/dQw4w9WgXcQ?t=3", "https://youtu.be/dQw4w9WgXcQ?t=3"],
      ["false", "https://youtu.be/autreautre1", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"],
      ["\"true\"", "https://youtu.be/dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ"],
      ["lance", "https://www.youtube.com/shorts/dQw4w9WgXcQ",
        "https://www.youtube.com/shorts/dQw4w9WgXcQ"],
    ];
    for (const [joueur, lien, envoi] of cas) {
      banc.pont.oublier();
      const vu = await dansLaPage(essai, ([joueur, lien]) => {
        window.liens = [];
        window.velkLireYoutube = (l) => {
          window.liens.push(l);
          if (joueur === "lance") throw new Error("joueur");
          return JSON.parse(joueur);
        };
        return { rendu: window.__VELK_BUREAU_LIRE_VIDEO__("dQw4w9WgXcQ", lien),
          liens: window.liens };
      }, [joueur, lien]);
      assert.equal(vu.rendu, true, joueur);
      assert.equal(vu.liens.length, 1, joueur);
      if (envoi === null) {
        // Nothing leaves for the bridge: a navigateur request would be there by now.
        await essai.page.evaluate(() => window.__VELK_BUREAU__.envois().catch(() => {}));
        assert.deepEqual(banc.pont.demandes().map((q) => q.chemin), ["/envois"], joueur);
        continue;
      }
      assert.equal(vu.liens[0], envoi, joueur);
      await attendre(() => banc.pont.demandes().length > 0, "POST navigateur");
      assert.deepEqual(banc.pont.demandes().map((q) => ({ m: q.methode, c: q.chemin,
        corps: JSON.parse(q.corps) })), [{ m: "POST", c: "/navigateur", corps: { url: envoi } }]);
    }
    assert.equal(await dansLaPage(essai,
      () => document.querySelectorAll("[data-velk-lecteur-video]").length), 0);
  } finally {
    await essai.fermer();
  }
});

test("le lecteur du crochet: un à la fois, Échap le ferme et rend le focus", async () => {
  const essai = await page();
  try {
    const ouvert = await dansLaPage(essai, () => {
      document.getElementById("avant").focus();
      const rendu = window.__VELK_BUREAU_LIRE_VIDEO__("dQw4w9WgXcQ", "https://youtu.be/x");
      const r = document.querySelector("[data-velk-lecteur-video]");
      const f = r.querySelector("iframe");
      return {
        rendu, id: r.dataset.velkLecteurVideo, role: r.getAttribute("role"),
        modal: r.getAttribute("aria-modal"), etiquette: r.getAttribute("aria-label"),
        z: getComputedStyle(r).zIndex, dernier: document.body.lastElementChild === r,
        video: { src: f.src, titre: f.title, allow: f.allow, referrer: f.referrerPolicy,
          plein: f.allowFullscreen },
        focus: document.activeElement.getAttribute("aria-label"),
        texte: document.activeElement.textContent,
      };
    });
    assert.deepEqual(ouvert, {
      rendu: true, id: "dQw4w9WgXcQ", role: "dialog", modal: "true", etiquette: "Lecteur vidéo",
      z: "2147483000", dernier: true,
      video: {
        src: "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&playsinline=1" +
          "&modestbranding=1&origin=https%3A%2F%2Fsite.test",
        titre: "Vidéo", allow: "autoplay; encrypted-media; picture-in-picture; fullscreen",
        referrer: "strict-origin-when-cross-origin", plein: true,
      },
      focus: "Fermer le lecteur", texte: "Fermer",
    });
    await essai.capture("crochet-lecteur");
    assert.deepEqual((await vus(essai)).evenements.map((e) => [e.nom, e.detail]), [
      ["velk-bureau:lire-video", { id: "dQw4w9WgXcQ" }], ["velk:audio-exclusif", "clip"],
    ]);

    const lecteurs = () => dansLaPage(essai, () => [...document.querySelectorAll(
      "[data-velk-lecteur-video]")].map((r) => r.dataset.velkLecteurVideo));
    await dansLaPage(essai, () => window.__VELK_BUREAU_LIRE_VIDEO__("abcdefghijk", ""));
    assert.deepEqual(await lecteurs(), ["abcdefghijk"]);
    // Escape stops there: the page's own key handler never sees it.
    await essai.page.keyboard.press("Escape");
    assert.deepEqual(await lecteurs(), []);
    assert.equal(await dansLaPage(essai, () => document.activeElement.id), "avant");
    assert.equal((await vus(essai)).touches, 0);
    await essai.page.keyboard.press("Escape");
    assert.equal((await vus(essai)).touches, 1);

    // The close button, and a click beside the frame, close it too; a click in the frame not.
    for (const [ou, reste] of [["bouton", []], ["cadre", ["abcdefghijk"]], ["fond", []]]) {
      await dansLaPage(essai, () => window.__VELK_BUREAU_LIRE_VIDEO__("abcdefghijk", ""));
      if (ou === "bouton") await essai.page.getByRole("button", { name: "Fermer le lecteur" }).click();
      if (ou === "cadre") await dansLaPage(essai, () => document.querySelector("[data-velk-lecteur-video] > div").click());
      if (ou === "fond") await essai.page.mouse.click(5, 5);
      assert.deepEqual(await lecteurs(), reste, ou);
    }
  } finally {
    await essai.fermer();
  }
});

test("un clic sur un lien vidéo se joue dans la page; les autres liens suivent leur cours",
  async () => {
    const essai = await page();
    try {
      await dansLaPage(essai, () => { window.annulerLecture = true; });
      const vu = await dansLaPage(essai, (cas) => cas.map(({ adresse }) => {
        window.vus.evenements = [];
        const suit = window.cliquer(window.lien(adresse));
        const lu = window.vus.evenements.find((e) => e.nom === "velk-bureau:lire-video");
        return { adresse, id: lu ? lu.detail.id : null, suit };
      }), CAS.videos);
      assert.deepEqual(vu, CAS.videos.map(({ adresse, id }) => ({ adresse, id, suit: id === null })));

      // Clicks that are not the user's plain main-button click are left to the page.
      const laisses = await dansLaPage(essai, () => {
        const a = window.lien("https://youtu.be/dQw4w9WgXcQ");
        window.vus.evenements = [];
        const options = [{ ctrlKey: true }, { metaKey: true }, { shiftKey: true }, { altKey: true },
          { button: 1 }];
        const r = options.map((o) => window.cliquer(a, o));
        const deja = (e) => e.preventDefault();
        window.addEventListener("click", deja, true);
        r.push(window.cliquer(a));
        window.removeEventListener("click", deja, true);
        // A click inside the link, on an element of its own, is the link's.
        const b = document.createElement("b");
        b.textContent = "dans";
        a.appendChild(b);
        r.push(window.cliquer(b));
        return { r, lus: window.vus.evenements.length };
      });
      assert.deepEqual(laisses, { r: [true, true, true, true, true, false, false], lus: 1 });
    } finally {
      await essai.fermer();
    }
    const autre = await page({ origine: ORIGINE_AUTRE });
    try {
      const vu = await dansLaPage(autre, () => ({
        suit: window.cliquer(window.lien("https://youtu.be/dQw4w9WgXcQ")),
        rendu: window.__VELK_BUREAU_LIRE_VIDEO__("dQw4w9WgXcQ", ""),
        lecteurs: document.querySelectorAll("[data-velk-lecteur-video]").length,
      }));
      assert.deepEqual(vu, { suit: true, rendu: false, lecteurs: 0 });
      assert.deepEqual((await vus(autre)).evenements, []);
    } finally {
      await autre.fermer();
    }
  });

test("les sections cachées mènent aux projets, par le routeur du site comme par ses liens",
  async () => {
    const essai = await page();
    const projets = `${ORIGINE_SITE}/app/projects`;
    try {
      const vu = await dansLaPage(essai, ([cas, projets]) => cas.flatMap(({ chemin }) =>
        ["pushState", "replaceState"].map((methode) => {
          window.vus.navigations = [];
          history[methode]({}, "", chemin);
          return window.vus.navigations.some((n) => n.url === projets && n.type === "replace" &&
            n.document);
        })), [CAS.caches, projets]);
      assert.deepEqual(vu, CAS.caches.flatMap(({ cache }) => [cache, cache]));

      // Back to a hidden page.
      await dansLaPage(essai, () => {
        history.pushState({}, "", "/deals/1");
        history.pushState({}, "", "/app/neutre");
        window.vus.navigations = [];
        history.back();
      });
      await attendre(async () => (await vus(essai)).navigations.some(
        (n) => n.url === projets && n.type === "replace" && n.document), "retour vers /deals/1");

      // Links of the site, under its two hosts; the page never sees the click.
      const liens = await dansLaPage(essai, (projets) => {
        let vusParLaPage = 0;
        window.addEventListener("click", () => { vusParLaPage += 1; });
        return ["/go", "https://www.site.test/event/x", "https://site.test/app/tastes",
          "/going", "https://ailleurs.test/go"].map((href) => {
          window.vus.navigations = [];
          const avant = vusParLaPage;
          const suit = window.cliquer(window.lien(href));
          return { href, suit, vuParLaPage: vusParLaPage > avant,
            versProjets: window.vus.navigations.some((n) => n.url === projets && n.type === "push") };
        });
      }, projets);
      assert.deepEqual(liens.map(({ href, suit, vuParLaPage, versProjets }) =>
        [href, suit, vuParLaPage, versProjets]), [
        ["/go", false, false, true],
        ["https://www.site.test/event/x", false, false, true],
        ["https://site.test/app/tastes", false, false, true],
        ["/going", true, true, false],
        ["https://ailleurs.test/go", true, true, false],
      ]);
    } finally {
      await essai.fermer();
    }

    // A hidden page loaded as it is goes at once.
    const directe = await page({ chemin: "/go/ici" });
    try {
      await directe.page.waitForURL(projets);
    } finally {
      await directe.fermer();
    }
    const autre = await page({ origine: ORIGINE_AUTRE });
    try {
      const vu = await dansLaPage(autre, () => {
        history.pushState({}, "", "/go");
        return { suit: window.cliquer(window.lien("/event")), navigations: window.vus.navigations };
      });
      assert.deepEqual(vu.navigations.map((n) => n.url),
        ["https://autre.test/go", "https://autre.test/event"]);
      assert.equal(vu.suit, true);
    } finally {
      await autre.fermer();
    }
  });

test("hors ligne, la barre paraît et les liens du site attendent; les autres partent", async () => {
  const essai = await page();
  try {
    const barre = () => dansLaPage(essai, () => {
      const b = document.querySelectorAll("#velk-bureau-hors-ligne");
      if (b.length !== 1) return b.length;
      return { texte: b[0].textContent, role: b[0].getAttribute("role"),
        z: getComputedStyle(b[0]).zIndex, dernier: document.body.lastElementChild === b[0] };
    });
    assert.equal(await barre(), 0);
    await essai.contexte.setOffline(true);
    await attendre(async () => (await barre()) !== 0, "la barre");
    assert.deepEqual(await barre(), { texte: "Pas de connexion. VELK reprend dès que la ligne revient.",
      role: "status", z: "2147483647", dernier: true });
    await essai.capture("crochet-hors-ligne");

    const clics = await dansLaPage(essai, () => ["/app/autre", "https://site.test/app/x#a",
      "https://ailleurs.test/", "https://www.site.test/app/x", "/go"].map((href) => {
      window.vus.navigations = [];
      const suit = window.cliquer(window.lien(href));
      return [href, suit, window.vus.navigations.map((n) => n.url)];
    }));
    assert.deepEqual(clics, [
      ["/app/autre", false, []],
      ["https://site.test/app/x#a", false, []],
      ["https://ailleurs.test/", true, ["https://ailleurs.test/"]],
      // The site's other host is another origin: not held.
      ["https://www.site.test/app/x", true, ["https://www.site.test/app/x"]],
      // The hidden-path rule comes first and still leaves for the projects page.
      ["/go", false, ["https://site.test/app/projects"]],
    ]);
    assert.equal(await dansLaPage(essai,
      () => document.querySelectorAll("#velk-bureau-hors-ligne").length), 1);

    await essai.contexte.setOffline(false);
    await attendre(async () => (await barre()) === 0, "la barre partie");
    // Online again, links go.
    assert.equal(await dansLaPage(essai, () => window.cliquer(window.lien("/app/autre"))), true);
  } finally {
    await essai.fermer();
  }
  const autre = await page({ origine: ORIGINE_AUTRE });
  try {
    await autre.contexte.setOffline(true);
    await dansLaPage(autre, () => new Promise((fini) => setTimeout(fini, 0)));
    assert.equal(await dansLaPage(autre, () => ({
      barre: document.querySelectorAll("#velk-bureau-hors-ligne").length,
      suit: window.cliquer(window.lien("/app/autre")),
    })).then((v) => JSON.stringify(v)), JSON.stringify({ barre: 0, suit: true }));
  } finally {
    await autre.fermer();
  }
});

test("le menu du moteur ne s'ouvre que sur les champs, liens, médias et textes choisis", async () => {
  const menu = (essai) => dansLaPage(essai, () => {
    const ouvert = (el) => el.dispatchEvent(new MouseEvent("contextmenu",
      { bubbles: true, cancelable: true, button: 2 }));
    const lien = window.lien("https://site.test/app/x");
    const r = {};
    for (const id of ["texte", "sans-href", "image", "champ", "zone", "liste", "editable-vide",
      "dans-editable", "non-editable", "video", "audio", "rangee"]) {
      r[id] = ouvert(document.getElementById(id));
    }
    r.fond = ouvert(document.body);
    r.lien = ouvert(lien);
    const selection = window.getSelection();
    selection.selectAllChildren(document.getElementById("texte"));
    r.choisi = ouvert(document.getElementById("rangee"));
    selection.removeAllRanges();
    return r;
  });
  const attendu = { texte: false, "sans-href": false, image: true, champ: true, zone: true,
    liste: true, "editable-vide": true, "dans-editable": true, "non-editable": false,
    video: true, audio: true, rangee: false, fond: false, lien: true, choisi: true };
  for (const origine of [ORIGINE_SITE, ORIGINE_AUTRE]) {
    const essai = await page({ origine });
    try {
      assert.deepEqual(await menu(essai), attendu, origine);
    } finally {
      await essai.fermer();
    }
  }
});

test("une roulette surtout verticale sur une rangée fait défiler la page", async () => {
  const roues = (essai) => dansLaPage(essai, () => {
    const cible = document.getElementById("dans-rangee");
    const cas = [[0, 100, {}], [100, 100, {}], [-80, 80, {}], [100, 10, {}],
      [0, 100, { shiftKey: true }], [0, 100, { ctrlKey: true }]];
    return cas.map(([deltaX, deltaY, touches]) => {
      const avant = window.vus.roues;
      const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaX, deltaY,
        ...touches });
      cible.dispatchEvent(e);
      return { rangee: window.vus.roues > avant, empeche: e.defaultPrevented };
    });
  });
  const sur = (r) => r.map((rangee) => ({ rangee, empeche: false }));
  const essai = await page();
  try {
    assert.deepEqual(await roues(essai), sur([false, false, false, true, true, true]));
  } finally {
    await essai.fermer();
  }
  const autre = await page({ origine: ORIGINE_AUTRE });
  try {
    assert.deepEqual(await roues(autre), sur([true, true, true, true, true, true]));
  } finally {
    await autre.fermer();
  }
});

test("sans la globale de la coquille, seuls le relais et le voile se taisent", async () => {
  const essai = await page({ coquille: false });
  try {
    await attendre(async () => (await essai.echanges()).some((e) => e.adresse.endsWith("/peint")),
      "le signal de peinture");
    banc.pont.repondre(() => ({ statut: 200, corps: { suspendu: true } }));
    const vu = await dansLaPage(essai, async () => {
      window.annulerLecture = true;
      const r = {
        coquille: "__VELK_COQUILLE__" in window,
        pause: await window.__VELK_BUREAU__.pause(),
        video: window.cliquer(window.lien("https://youtu.be/dQw4w9WgXcQ")),
        menu: document.body.dispatchEvent(new MouseEvent("contextmenu",
          { bubbles: true, cancelable: true })),
      };
      window.vus.navigations = [];
      history.pushState({}, "", "/app/orders");
      r.projets = window.vus.navigations.map((n) => n.type);
      window.dispatchEvent(new Event("offline"));
      r.barre = document.querySelectorAll("#velk-bureau-hors-ligne").length;
      return r;
    });
    assert.deepEqual(vu, { coquille: false, pause: { suspendu: true }, video: false, menu: false,
      projets: ["push", "replace"], barre: 1 });
  } finally {
    await essai.fermer();
  }
});
