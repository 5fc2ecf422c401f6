// The opening page of the main window: it shows at once, probes the site, leaves for it once it
// answers, and says so while it does not, trying again every 5 s by itself.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { ORIGINE_PAGES, ORIGINE_SITE, attendre, lancer, ouvrir } from "./soutien.mjs";

const PAGE = "ouverture.html";
const PROJETS = `${ORIGINE_SITE}/app/projects`;
const SONDE = `${ORIGINE_SITE}/robots.txt`;
const CONNEXION = "Connexion à VELK…";
const HORS_LIGNE = "Pas de connexion. VELK s'ouvrira tout seul dès que le réseau revient. " +
  "Tes envois attendent, rien n'est perdu.";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

async function avec(options, corps) {
  const essai = await ouvrir(navigateur, options);
  try {
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

const ecran = (essai) => essai.page.evaluate(() => {
  const b = document.getElementById("reessayer");
  return {
    sous: document.getElementById("sous").textContent,
    bouton: b.hidden ? null : { texte: b.textContent, actif: !b.disabled },
  };
});
const sondes = (essai) => essai.requetesSite.filter((r) => r.adresse === SONDE).length;
// Probes whose answer or failure the page has handled.
const sondesReglees = async (essai) => (await essai.echanges())
  .filter((e) => e.adresse === SONDE && e.etat !== "attente").length;
const attendreSondes = (essai, n) => attendre(() => sondes(essai) >= n, `${n} sondes`);
const attendreReglees = (essai, n) =>
  attendre(async () => (await sondesReglees(essai)) >= n, `${n} sondes réglées`);
// With the page's clock stopped, nothing happens on its own: `n` probes and no more.
async function avancer(essai, ms) {
  await essai.page.clock.runFor(ms);
}
const parti = (essai) => attendre(() => essai.page.url().startsWith(`${ORIGINE_SITE}/`), "départ");

test("le site joignable dès le départ : la page part aussitôt, quel que soit le statut", async () => {
  for (const statut of [200, 404, 500]) {
    await avec({ horloge: true }, async (essai) => {
      essai.site((r) => (r.url() === SONDE ? "attente" : 200));
      await essai.aller(PAGE);
      await attendre(() => essai.retenues.length === 1, "la sonde");

      // While the first probe is out: the title and the status line, no button.
      assert.deepEqual(await ecran(essai), { sous: CONNEXION, bouton: null });
      const vue = await essai.page.evaluate(() => ({
        titre: document.getElementById("titre").textContent,
        document: document.title,
        langue: document.documentElement.lang,
        codage: document.characterSet,
        fond: getComputedStyle(document.body).backgroundColor,
        couleur: getComputedStyle(document.body).color,
        sous: getComputedStyle(document.getElementById("sous")).color,
        role: document.getElementById("sous").getAttribute("role"),
        // The shared style sheet comes after the page's own style.
        ordre: [...document.head.querySelectorAll("style, link[rel=stylesheet]")]
          .map((e) => e.tagName.toLowerCase() + (e.getAttribute("href") ?? "")),
      }));
      assert.deepEqual(vue, {
        titre: "VELK", document: "VELK", langue: "fr", codage: "UTF-8",
        fond: "rgb(11, 10, 8)", couleur: "rgb(255, 255, 255)", sous: "rgb(156, 146, 134)",
        role: "status", ordre: ["style", "linkjetons.css"],
      });
      if (statut === 200) await essai.capture("ouverture-connexion");

      // One GET that reads nothing of the answer and skips the cache.
      assert.equal(essai.requetesSite[0].methode, "GET");
      assert.deepEqual((await essai.echanges()).map(({ mode, cache }) => ({ mode, cache })),
        [{ mode: "no-cors", cache: "no-store" }]);

      essai.retenues[0].repondre(statut);
      await parti(essai);
      assert.equal(essai.page.url(), PROJETS);
      assert.equal(sondes(essai), 1);
      // The site replaced the opening page in the history. The site's page is loaded first:
      // Chromium moves a page to another process between origins, and history calls made
      // during that move find no page to act on.
      await essai.page.waitForLoadState("load");
      await essai.page.goBack();
      assert.equal(essai.page.url(), "about:blank", `statut ${statut}`);
    });
  }
});

test("vers : seule une page du site est prise, sinon la page des projets", async () => {
  const cas = [
    // [query, target]
    [`vers=${encodeURIComponent(`${ORIGINE_SITE}/app/projects/3f6c-a1`)}`,
      `${ORIGINE_SITE}/app/projects/3f6c-a1`],
    [`vers=${encodeURIComponent(`${ORIGINE_SITE}/app/projects/x?onglet=a b`)}`,
      `${ORIGINE_SITE}/app/projects/x?onglet=a%20b`],
    [`autre=1&vers=${ORIGINE_SITE}/app/x`, `${ORIGINE_SITE}/app/x`],
    [`vers=${encodeURIComponent("http://site.test/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("https://autre.test/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("https://site.testx/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("https://site.test.evil/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("https://site.test@autre.test/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("https://site.test:8443/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent("HTTPS://site.test/app/x")}`, PROJETS],
    [`vers=${encodeURIComponent(ORIGINE_SITE)}`, PROJETS],
    ["vers=", PROJETS],
    ["vers", PROJETS],
    // A malformed escape, in the value or elsewhere in the query.
    [`vers=${encodeURIComponent(`${ORIGINE_SITE}/app/`)}%E0%A4%A`, PROJETS],
    [`vers=${encodeURIComponent(`${ORIGINE_SITE}/app/`)}%zz`, PROJETS],
  ];
  await avec({}, async (essai) => {
    essai.site(() => 200);
    for (const [requete, cible] of cas) {
      await essai.aller(`${PAGE}?${requete}`);
      await parti(essai);
      assert.equal(essai.page.url(), cible, requete);
    }
  });
});

test("site injoignable puis revenu : rien à la première panne, le texte et le bouton à la seconde, un essai toutes les 5 s", async () => {
  await avec({ horloge: true }, async (essai) => {
    await essai.aller(PAGE);
    await attendreReglees(essai, 1);
    assert.deepEqual(await ecran(essai), { sous: CONNEXION, bouton: null });

    await avancer(essai, 4999);
    assert.equal(sondes(essai), 1);
    await avancer(essai, 1);
    await attendreReglees(essai, 2);
    assert.deepEqual(await ecran(essai),
      { sous: HORS_LIGNE, bouton: { texte: "Réessayer maintenant", actif: true } });
    await essai.capture("ouverture-hors-ligne");

    // Attempts go on every 5 s, and the sentence stays.
    for (const n of [3, 4]) {
      await avancer(essai, 5000);
      await attendreReglees(essai, n);
      assert.equal(sondes(essai), n);
      assert.equal((await ecran(essai)).sous, HORS_LIGNE);
    }

    // The site is back: the next attempt leaves for it by itself.
    essai.site(() => 200);
    await avancer(essai, 5000);
    await parti(essai);
    assert.equal(essai.page.url(), PROJETS);
    assert.equal(sondes(essai), 5);
  });
});

test("le bouton : désactivé et « Connexion… » aussitôt, un essai sans attendre, les relances se replient en une", async () => {
  await avec({ horloge: true }, async (essai) => {
    await essai.aller(PAGE);
    await attendreReglees(essai, 1);
    await avancer(essai, 5000);
    await attendreReglees(essai, 2);

    // Pressed: the press shows before any answer, and the probe leaves at once.
    essai.site(() => "attente");
    await essai.page.click("#reessayer");
    assert.deepEqual((await ecran(essai)).bouton, { texte: "Connexion…", actif: false });
    await attendreSondes(essai, 3);
    // The retry set by the last failure is gone.
    await avancer(essai, 10000);
    assert.equal(sondes(essai), 3);

    essai.retenues[0].repondre("coupe");
    await attendreReglees(essai, 3);
    assert.deepEqual(await ecran(essai),
      { sous: HORS_LIGNE, bouton: { texte: "Réessayer maintenant", actif: true } });
    await avancer(essai, 4999);
    assert.equal(sondes(essai), 3);
    await avancer(essai, 1);
    await attendreSondes(essai, 4);

    // A press while the timer's attempt is out: two attempts, two failures, two retries set;
    // the first retry's attempt cancels the other, so one attempt every 5 s again.
    await essai.page.click("#reessayer");
    await attendreSondes(essai, 5);
    essai.retenues[1].repondre("coupe");
    essai.retenues[2].repondre("coupe");
    await attendreReglees(essai, 5);
    essai.site(() => "coupe");
    await avancer(essai, 5000);
    await attendreReglees(essai, 6);
    await avancer(essai, 5000);
    await attendreReglees(essai, 7);
    await avancer(essai, 4999);
    assert.equal(sondes(essai), 7);

    // An answer to a press leaves too.
    essai.site(() => 200);
    await essai.page.click("#reessayer");
    await parti(essai);
    assert.equal(essai.page.url(), PROJETS);
  });
});

test("sans l'origine du site la page n'envoie rien et ne part jamais", async () => {
  await avec({ horloge: true, site: null }, async (essai) => {
    await essai.aller(PAGE);
    await avancer(essai, 60000);
    assert.equal(essai.page.url(), `${ORIGINE_PAGES}/${PAGE}`);
    assert.deepEqual(await essai.echanges(), []);
    assert.equal(essai.requetesSite.length, 0);
    assert.deepEqual(await ecran(essai), { sous: CONNEXION, bouton: null });
  });
});

test("la page ne demande que la feuille de style partagée, qui demande ses polices, et rien à la coquille", async () => {
  await avec({ horloge: true }, async (essai) => {
    await essai.aller(PAGE);
    await attendreReglees(essai, 1);
    await essai.page.evaluate(() => document.fonts.ready);
    const cles = essai.requetes.map((r) => r.cle);
    assert.deepEqual(cles.slice(0, 2), [`/${PAGE}`, "/jetons.css"]);
    assert.deepEqual(cles.slice(2).sort(),
      ["/polices/Inter-Variable.woff2", "/polices/InterDisplay-Variable.woff2"]);
    assert.deepEqual(await essai.appels(), []);
  });
});
