// The site's origin as the shell gives it to every page: the program's own script, run first,
// leaves one read-only text that the page's scripts see from their start and cannot change.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { ORIGINES_ECRITES, ORIGINE_SITE, lancer, ouvrir } from "./soutien.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

// A site page whose first script reads the global, then tries to replace it every way it can.
const PAGE = `<!doctype html><meta charset="utf-8"><script>
window.auDebut = window.__VELK_SITE__;
window.tentatives = [];
const essayer = (nom, f) => { try { f(); window.tentatives.push(nom + " passé"); }
  catch (e) { window.tentatives.push(nom + " " + e.name); } };
essayer("affectation", () => { "use strict"; window.__VELK_SITE__ = "https://autre.test"; });
essayer("suppression", () => { "use strict"; delete window.__VELK_SITE__; });
essayer("redéfinition", () => Object.defineProperty(window, "__VELK_SITE__",
  { value: "https://autre.test" }));
</script>`;

test("l'origine du site est un seul texte, lu dès le début et que la page ne change pas", async () => {
  assert.ok(ORIGINES_ECRITES.length >= 2, "le fixture écrit plusieurs origines");
  for (const origine of ORIGINES_ECRITES) {
    const essai = await ouvrir(navigateur, { site: origine });
    try {
      essai.site(() => ({ statut: 200, corps: PAGE }));
      await essai.page.goto(`${ORIGINE_SITE}/`);
      const vu = await essai.page.evaluate(() => {
        const d = Object.getOwnPropertyDescriptor(window, "__VELK_SITE__");
        return {
          auDebut: window.auDebut,
          maintenant: window.__VELK_SITE__,
          tentatives: window.tentatives,
          descripteur: { writable: d.writable, configurable: d.configurable,
            enumerable: d.enumerable },
          cles: Object.keys(window).includes("__VELK_SITE__"),
        };
      });
      assert.deepEqual(vu, {
        auDebut: origine,
        maintenant: origine,
        tentatives: ["affectation TypeError", "suppression TypeError", "redéfinition TypeError"],
        descripteur: { writable: false, configurable: false, enumerable: false },
        cles: false,
      }, JSON.stringify(origine));
    } finally {
      await essai.fermer();
    }
  }
});
