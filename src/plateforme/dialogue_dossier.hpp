#pragma once
// One folder dialog at a time in the whole program, whichever page or route asks for it: the
// site's bridge and the panel's "Choisir le dossier…" share it.

namespace velk::app {

class Appli;

// Takes the program's folder dialog for its own lifetime. When one is open already, nothing is
// taken and the open dialog is brought forward instead (`Coquille::ramener_dialogues`).
class DialogueDossier {
public:
    explicit DialogueDossier(Appli& appli);
    ~DialogueDossier();
    DialogueDossier(const DialogueDossier&) = delete;
    DialogueDossier& operator=(const DialogueDossier&) = delete;

    // True when this one may open the dialog; false when another was open and came forward.
    bool pris() const { return pris_; }

private:
    Appli& appli_;
    bool pris_ = false;
};

} // namespace velk::app
