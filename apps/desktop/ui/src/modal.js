// A <dialog> shown modally while its mode is set and closed when the mode is cleared, once Vue has drawn the
// content for the new mode. Escape never closes it by itself: `close` decides (a dialog stays while work runs).
import { nextTick, watch } from 'vue';

export function useModal(box, mode, { close, shown } = {}) {
  watch(mode, async (m) => {
    await nextTick();
    const el = box.value;
    if (!el) return;
    if (m && !el.open) el.showModal();
    else if (!m && el.open) el.close();
    if (m) shown?.(el, m);
  });
  return (event) => {
    event.preventDefault();
    close?.();
  };
}
