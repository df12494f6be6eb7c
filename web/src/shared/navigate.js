// Moving between the main window's screens from inside one of them: the page that owns the screens
// registers how it shows one; a screen asks for another by its key ("account", "settings", ...).
let shower = null;

export function setNavigator(fn) {
  shower = fn;
}

// Shows the screen `name`, scrolled to the element with the id `anchor` when one is given; answers
// whether a page took the request.
export function navigate(name, anchor = null) {
  if (!shower) return false;
  Promise.resolve(shower(name)).then(() => {
    if (anchor) document.getElementById(anchor)?.scrollIntoView();
  });
  return true;
}

// Shows the Meetings screen on the meeting `id`; answers whether a page took the request.
export function openMeeting(id) {
  if (!shower) return false;
  Promise.resolve(shower('meetings')).then((screen) => screen?.openMeeting?.(id));
  return true;
}
