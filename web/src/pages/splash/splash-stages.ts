// The start-up stages the splash page shows: each raises the bar to its value
// (never back) and sets its label; an unknown stage only sets the last label.

export interface SplashState {
  progress: number;
  label: string;
}

export const SPLASH_START: SplashState = { progress: 8, label: '正在启动…' };

const STAGES: Readonly<Record<string, SplashState>> = {
  shell_up: { progress: 12, label: '正在启动…' },
  db_opened: { progress: 30, label: '数据库已打开…' },
  migration_done: { progress: 60, label: '数据就绪…' },
  main_window_ready: { progress: 85, label: '加载文件夹树…' },
  folders_ready: { progress: 100, label: '即将完成' },
};

const UNKNOWN: SplashState = { progress: 0, label: '即将完成' };

export function nextSplashState(state: SplashState, stage: unknown): SplashState {
  const known = typeof stage === 'string' && Object.hasOwn(STAGES, stage) ? STAGES[stage] : undefined;
  const step = known ?? UNKNOWN;
  return { progress: Math.max(state.progress, step.progress), label: step.label };
}
