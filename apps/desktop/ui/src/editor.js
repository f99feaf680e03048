// The task editor: creating, editing, relocating and removing a task, the retention preview and the review of a
// held-back bulk deletion.
import { reactive, computed } from 'vue';
import { invoke } from './core.js';
import { state, derived, exclusive, reloadOverview, choosePage, taskById, openDialog } from './store.js';
import { startBackup } from './actions.js';
import { defaultSchedule, scheduleFromTask, buildSchedule, missingDays } from './logic/schedule.js';
import {
  defaultRetention, retentionFromTask, buildRetention, retentionChanged,
} from './logic/retention.js';
import { lastComponent } from './logic/tasks.js';

export const EDITOR_MODES = new Set(['create', 'edit', 'relocate', 'remove', 'preview', 'review']);

export const form = reactive({
  name: '',
  source: '',
  target: '',
  schedule: defaultSchedule(),
  retention: defaultRetention(),
  preview: null,
});

const ZERO_PREVIEW = Object.freeze({ files: 0, versions: 0, bytes: 0, missing: 0, examples: [], token: '' });

export const editor = reactive({
  target: computed(() => derived.targetsById.get(form.target) ?? null),
  protectedTarget: computed(() => editor.target?.cleanup === false),
  changed: computed(() => {
    if (state.dialog !== 'create' && state.dialog !== 'edit') return false;
    return retentionChanged(effectiveRetention(), state.dialogTask?.retention ?? null);
  }),
  missingDays: computed(() => missingDays(form.schedule)),
});

// A protected destination never removes anything, whatever the selectors held before.
function effectiveRetention() {
  return editor.protectedTarget ? { ...form.retention, change: 'all', remove: 'keep' } : form.retention;
}

export function retentionObject() {
  return buildRetention(effectiveRetention());
}

export function openEditor(mode, task = null) {
  openDialog(mode, task);
  form.source = task?.source ?? '';
  form.name = task?.name ?? '';
  form.target = task?.target ?? derived.usable[0]?.id ?? '';
  form.schedule = scheduleFromTask(task?.schedule);
  form.retention = retentionFromTask(task?.retention, editor.protectedTarget);
  form.preview = null;
  if (mode === 'review') exclusive(loadPreview);
}

export function closeDialog() {
  state.dialog = null;
  state.pageError = null;
}

export function chooseTarget(id) {
  form.target = id;
  form.retention = defaultRetention();
}

export function chooseDeleteRule(rule) {
  form.retention.remove = rule;
  form.retention.scope = 'currentOnly';
}

async function loadPreview() {
  const task = state.dialogTask;
  form.preview = task
    ? await invoke('preview_retention', { id: task.id, retention: retentionObject() })
    : { ...ZERO_PREVIEW, examples: [] };
}

export function chooseSource(relocating) {
  return exclusive(async () => {
    const path = await invoke('choose_source');
    if (typeof path !== 'string' || path === '') return;
    form.source = path;
    if (relocating) state.dialog = 'relocate';
    if (form.name.trim() === '') form.name = lastComponent(path);
  });
}

export function newTaskFromFolder() {
  const folder = state.dialog === 'relocate' ? form.source : '';
  state.dialogTask = null;
  state.dialog = 'create';
  form.source = folder;
  form.name = folder ? lastComponent(folder) : '';
  form.schedule = defaultSchedule();
  state.pageError = null;
  if (!folder) return chooseSource(false);
  return Promise.resolve(true);
}

export function back() {
  if (state.dialog === 'relocate') form.source = state.dialogTask?.source ?? '';
  state.dialog = state.dialogTask ? 'edit' : 'create';
  form.preview = null;
  state.pageError = null;
}

export async function submit() {
  const task = state.dialogTask;
  if (state.dialog === 'review') {
    if (!task || !form.preview || state.busy) return;
    const approval = form.preview.token;
    closeDialog();
    await startBackup(task, { full: false, approval });
    return;
  }
  await exclusive(async () => {
    const mode = state.dialog;
    if (mode === 'relocate') {
      await invoke('relocate', { id: task.id, source: form.source });
      state.inspection = null;
      await reloadOverview(false);
      state.dialogTask = taskById(task.id) ?? { ...task, source: form.source };
      back();
      return;
    }
    if ((mode === 'create' || mode === 'edit') && editor.changed) {
      await loadPreview();
      state.dialog = 'preview';
      return;
    }
    if (!task) {
      await invoke('add_task', {
        name: form.name.trim(),
        source: form.source,
        target: form.target,
        schedule: buildSchedule(form.schedule),
        retention: retentionObject(),
      });
      choosePage('tasks');
    } else {
      const removing = mode === 'remove';
      try {
        await invoke('update_task', {
          id: task.id,
          name: removing ? null : form.name.trim(),
          schedule: removing ? null : buildSchedule(form.schedule),
          retention: removing ? null : retentionObject(),
          confirmation: form.preview ? form.preview.token : null,
        });
      } catch (failure) {
        if (failure === 'previewChanged') back();
        throw failure;
      }
    }
    closeDialog();
    await reloadOverview(false);
  });
}

// The primary button of the form.
export const primary = reactive({
  key: computed(() => {
    switch (state.dialog) {
      case 'remove': return 'remove';
      case 'relocate': return 'relocate';
      case 'review': return 'approve';
      case 'preview': return 'confirm';
      default: return editor.changed ? 'preview' : 'save';
    }
  }),
  danger: computed(() => state.dialog === 'remove' || state.dialog === 'review'),
  disabled: computed(() => {
    const mode = state.dialog;
    if (state.busy) return true;
    if (mode === 'review' && !form.preview) return true;
    if (mode === 'create' && !form.source) return true;
    if ((mode === 'create' || mode === 'edit') && editor.missingDays) return true;
    return false;
  }),
});
